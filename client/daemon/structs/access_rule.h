// The access plan of a manager user record as the daemon keeps it. Only the
// daemon core includes this header: it is the one place where the manager's
// record meets the plain AccessRule.
#pragma once

#include "client/daemon/structs/structs.h"
#include "proto/manager/client/message.pb.h"

namespace client::daemon::structs {

// Always a full record: zeros without an access record, only TrafficUsed
// without a plan.
inline AccessRule ToAccessRule(const ::manager::v25::client::User_Info& info) {
  AccessRule rule;
  if (!info.has_access()) return rule;
  const auto& access = info.access();
  rule.TrafficUsed = access.traffic_used();
  if (!access.has_plan()) return rule;
  const auto& plan = access.plan();
  rule.Unlimited = plan.unlimited();
  rule.Repeat = plan.repeat();
  rule.TimeNum = plan.time_num();
  rule.TimeUnit = plan.time_unit();
  rule.TrafficNum = plan.traffic_num();
  rule.TrafficUnit = plan.traffic_unit();
  return rule;
}

}  // namespace client::daemon::structs
