// Connection settings of one database of a point store.
#pragma once

#include <string>

namespace corelib::db::dbconfig {

struct DBConf {
  std::string DBType;
  std::string DBName;
  std::string Url;
  std::string Username;
  std::string Password;
  std::string Organization;
  std::string Token;
};

}  // namespace corelib::db::dbconfig
