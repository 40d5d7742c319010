// Shape of the two registered schemas, read back from the descriptor pool:
// what the generated library registers at start-up is what peers rely on.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "google/api/annotations.pb.h"
#include "proto/manager/client/api.pb.h"
#include "proto/manager/client/message.pb.h"

namespace manager::v25::client {
namespace {

namespace pb = google::protobuf;

// The tables below give names relative to this package, so each lookup and each comparison of a
// full name puts it and a dot in front.
const std::string kPackage = "manager.v25.client";

// Looks in the pool that generated code linked into the program registers with, and gives null for
// an unknown file. The pool owns the descriptors and keeps one per definition, so the tests may
// compare pointers to ask whether two descriptors are the same.
const pb::FileDescriptor* FindFile(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindFileByName(name);
}

// Takes nested names with dots as well: "Auth.Phone" is looked up as
// "manager.v25.client.Auth.Phone". An unknown name gives null, which callers have to check before
// they use the result.
const pb::Descriptor* FindMessage(const std::string& name) {
  return pb::DescriptorPool::generated_pool()->FindMessageTypeByName(kPackage + "." + name);
}

// Climbs from the message to its outermost parent and puts each index in front of those already
// found. For Connection.Stream.OnlineConfig.SSH it meets 1, 0, 3 and 8 in that order and returns
// {8, 3, 0, 1}. A null message gives an empty path, which the enumeration test relies on for a
// type that has no parent.
std::vector<int> IndexPath(const pb::Descriptor* message) {
  std::vector<int> path;
  for (; message != nullptr; message = message->containing_type()) {
    path.insert(path.begin(), message->index());
  }
  return path;
}

// Visits a message before its nested ones, in declaration order, and appends to both vectors
// without clearing them. The order matters to FieldRules, which compares lists gathered along this
// walk element by element.
void Walk(const pb::Descriptor* message, std::vector<const pb::Descriptor*>& messages,
          std::vector<const pb::EnumDescriptor*>& enums) {
  messages.push_back(message);
  for (int i = 0; i < message->enum_type_count(); ++i) enums.push_back(message->enum_type(i));
  for (int i = 0; i < message->nested_type_count(); ++i) {
    Walk(message->nested_type(i), messages, enums);
  }
}

// Holds borrowed pointers; the descriptors belong to the pool and must not be deleted.
struct Schema {
  std::vector<const pb::Descriptor*> messages;  // map entries included
  std::vector<const pb::EnumDescriptor*> enums;
};

// Gathers enumerations only from inside messages, so one declared at the top level of the file
// would not show up here. FilesRegisterUnderTheirNames checks that there is none. The file must
// not be null, as it is used at once.
Schema WalkFile(const pb::FileDescriptor* file) {
  Schema schema;
  for (int i = 0; i < file->message_type_count(); ++i) {
    Walk(file->message_type(i), schema.messages, schema.enums);
  }
  return schema;
}

// ListFields reports the fields that are set, extensions included, but not data the program has no
// definition for. A count of one together with a check of the expected option therefore shows that
// no other known option is set; unknown data needs a check of its own, as in the Methods test.
size_t SetOptionCount(const pb::Message& options) {
  std::vector<const pb::FieldDescriptor*> fields;
  options.GetReflection()->ListFields(options, &fields);
  return fields.size();
}

TEST(SchemaTest, FilesRegisterUnderTheirNames) {
  const auto* message = FindFile("proto/manager/client/message.proto");
  const auto* api = FindFile("proto/manager/client/api.proto");
  // These two checks end the test on failure, because everything below dereferences both pointers.
  ASSERT_NE(message, nullptr);
  ASSERT_NE(api, nullptr);

  for (const auto* file : {message, api}) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->package(), kPackage);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->extension_count(), 0);
    // WalkFile depends on this zero: it does not look for enumerations outside messages, so one at
    // file level would be missing from the count of enumerations in the Counts test.
    EXPECT_EQ(file->enum_type_count(), 0);
    // The one file option: the generated code's package name.
    EXPECT_EQ(SetOptionCount(file->options()), 1u);
    EXPECT_EQ(file->options().go_package(), "proto/manager/client");
  }

  EXPECT_EQ(message->dependency_count(), 0);
  EXPECT_EQ(message->service_count(), 0);

  // The count is asserted before the imports are indexed. Their order is checked too: the message
  // file comes first, and comparing it by pointer shows that the service uses the very definitions
  // looked up above, not others with equal names.
  ASSERT_EQ(api->dependency_count(), 2);
  EXPECT_EQ(api->dependency(0), message);
  EXPECT_EQ(api->dependency(1)->name(), "google/api/annotations.proto");
  // The service file declares no messages of its own, so all its request and response types come
  // from imports and the walks over the message file cover the schema's messages.
  EXPECT_EQ(api->message_type_count(), 0);
  ASSERT_EQ(api->service_count(), 1);
  EXPECT_EQ(api->service(0)->full_name(), "manager.v25.client.KelmClient");
  EXPECT_EQ(SetOptionCount(api->service(0)->options()), 0u);
}

TEST(SchemaTest, Counts) {
  const auto* file = FindFile("proto/manager/client/message.proto");
  ASSERT_NE(file, nullptr);

  // In declaration order, since the loop compares by position. The position is also the first
  // number of the paths in IndexPaths: "Connection" is the ninth entry here, and its path there is
  // [8].
  const std::vector<std::string> top_level = {
      "Empty",    "Auth",        "Device",       "User",         "AccessControl", "Access",
      "Network",  "ServiceNode", "Connection",   "Subscription", "Client",        "File",
      "Feedback", "Analytics",   "GlobalConfig", "Space"};
  // Ends the test on a mismatch, which keeps top_level[i] in range in the loop below.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(top_level.size()));
  std::set<std::string> with_fields;
  for (int i = 0; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->name(), top_level[i]);
    if (file->message_type(i)->field_count() > 0) with_fields.insert(top_level[i]);
  }
  // The other 11 of the 16 top-level messages have no fields and serve only as a scope for nested
  // types. Giving one of them a field makes this set differ even when all the counts stay the
  // same.
  EXPECT_EQ(with_fields,
            (std::set<std::string>{"AccessControl", "Access", "File", "Feedback", "GlobalConfig"}));

  const Schema schema = WalkFile(file);
  std::set<std::string> map_entries;
  for (const auto* message : schema.messages) {
    // For each map field protobuf generates a nested message with a key and a value, marked with
    // this option. Such entries appear in the walk like declared messages, so they are separated
    // here by name.
    if (message->options().map_entry()) map_entries.insert(message->full_name());
  }
  // The total is 112 declared messages plus 4 map entries. Declaring one more message raises this
  // number and the next to 117 and 113; adding a map field raises only this one and adds a name to
  // the set below.
  EXPECT_EQ(schema.messages.size(), 116u);
  EXPECT_EQ(schema.messages.size() - map_entries.size(), 112u);
  EXPECT_EQ(map_entries, (std::set<std::string>{
                             "manager.v25.client.Network.Info.DisplayNamesEntry",
                             "manager.v25.client.ServiceNode.Info.DisplayNamesEntry",
                             "manager.v25.client.Connection.Version.VersionsEntry",
                             "manager.v25.client.Subscription.Product.PriceOptionsEntry",
                         }));
  // Enumerations lists these six by name but does not check that its table is complete, so this
  // count is what reveals a seventh.
  EXPECT_EQ(schema.enums.size(), 6u);
}

// Turns {1, 0} into "[1, 0]" and an empty path into "[]". The spacing has to match the table
// exactly, because paths are compared as text.
std::string PathText(const std::vector<int>& path) {
  std::string text = "[";
  for (size_t i = 0; i < path.size(); ++i) text += (i ? ", " : "") + std::to_string(path[i]);
  return text + "]";
}

// Plain character pointers, since the table of these rows is constexpr and a vector that owns
// memory could not be stored in it.
struct PathRow {
  const char* name;
  const char* path;
};

// The numbers are positions among siblings in the declaration order, not field numbers. Inserting
// a message ahead of others shifts the paths of all siblings after it and of everything nested in
// them, so a new message placed last in its parent disturbs the fewest rows.
TEST(SchemaTest, IndexPaths) {
  static constexpr PathRow kCases[] = {
      {"Empty", "[0]"},
      {"Auth", "[1]"},
      {"Auth.Phone", "[1, 0]"},
      {"Auth.Email", "[1, 1]"},
      {"Auth.Code", "[1, 2]"},
      {"Auth.FlowInitReq", "[1, 3]"},
      {"Auth.FlowInitResult", "[1, 4]"},
      {"Auth.FlowChallengeReq", "[1, 5]"},
      {"Auth.FlowChallengeResult", "[1, 6]"},
      {"Auth.FlowVerifyReq", "[1, 7]"},
      {"Auth.MfaMethodInfo", "[1, 8]"},
      {"Auth.FlowResult", "[1, 9]"},
      {"Auth.FlowMfaSetupInitReq", "[1, 10]"},
      {"Auth.FlowMfaSetupInitResult", "[1, 11]"},
      {"Auth.FlowMfaReq", "[1, 12]"},
      {"Auth.PasswordFlowInitReq", "[1, 13]"},
      {"Auth.PasswordFlowMethod", "[1, 14]"},
      {"Auth.PasswordFlowInitResult", "[1, 15]"},
      {"Auth.PasswordFlowSendCodeReq", "[1, 16]"},
      {"Auth.PasswordFlowVerifyReq", "[1, 17]"},
      {"Auth.PasswordFlowCompleteReq", "[1, 18]"},
      {"Auth.PasskeyDomain", "[1, 19]"},
      {"Auth.PasskeyChallenge", "[1, 20]"},
      {"Auth.Tokens", "[1, 21]"},
      {"Auth.BindTotp", "[1, 22]"},
      {"Auth.BindEmail", "[1, 23]"},
      {"Auth.BindPhone", "[1, 24]"},
      {"Auth.BindWeChat", "[1, 25]"},
      {"Auth.BindApple", "[1, 26]"},
      {"Auth.BindGoogle", "[1, 27]"},
      {"Auth.BindPasskey", "[1, 28]"},
      {"Auth.UnbindPasskey", "[1, 29]"},
      {"Auth.TotpQrCode", "[1, 30]"},
      {"Device", "[2]"},
      {"Device.Info", "[2, 0]"},
      {"Device.List", "[2, 1]"},
      {"Device.UnbindReq", "[2, 2]"},
      {"Device.RenameReq", "[2, 3]"},
      {"Device.UpdateInfoReq", "[2, 4]"},
      {"Device.Type", "[2, 5]"},
      {"User", "[3]"},
      {"User.Info", "[3, 0]"},
      {"User.Info.Apple", "[3, 0, 0]"},
      {"User.Info.WeChat", "[3, 0, 1]"},
      {"User.Info.Google", "[3, 0, 2]"},
      {"User.Info.Passkey", "[3, 0, 3]"},
      {"User.RenameReq", "[3, 1]"},
      {"User.UpdateMfaReq", "[3, 2]"},
      {"User.SetPasswordReq", "[3, 3]"},
      {"AccessControl", "[4]"},
      {"Access", "[5]"},
      {"Network", "[6]"},
      {"Network.Id", "[6, 0]"},
      {"Network.Info", "[6, 1]"},
      {"Network.List", "[6, 2]"},
      {"ServiceNode", "[7]"},
      {"ServiceNode.Id", "[7, 0]"},
      {"ServiceNode.Info", "[7, 1]"},
      {"ServiceNode.List", "[7, 2]"},
      {"Connection", "[8]"},
      {"Connection.CreateReq", "[8, 0]"},
      {"Connection.Version", "[8, 1]"},
      {"Connection.Version.Info", "[8, 1, 0]"},
      {"Connection.ReportReq", "[8, 2]"},
      {"Connection.Stream", "[8, 3]"},
      {"Connection.Stream.OnlineConfig", "[8, 3, 0]"},
      {"Connection.Stream.OnlineConfig.WireGuard", "[8, 3, 0, 0]"},
      {"Connection.Stream.OnlineConfig.SSH", "[8, 3, 0, 1]"},
      {"Connection.Stream.TrafficStatistics", "[8, 3, 1]"},
      {"Subscription", "[9]"},
      {"Subscription.PaymentLinkReq", "[9, 0]"},
      {"Subscription.PaymentLink", "[9, 1]"},
      {"Subscription.Info", "[9, 2]"},
      {"Subscription.PortalUrlReq", "[9, 3]"},
      {"Subscription.PortUrl", "[9, 4]"},
      {"Subscription.Product", "[9, 5]"},
      {"Subscription.StripeProducts", "[9, 6]"},
      {"Subscription.Method", "[9, 7]"},
      {"Subscription.ProductId", "[9, 8]"},
      {"Subscription.ProductId.Price", "[9, 8, 0]"},
      {"Subscription.ProductIds", "[9, 9]"},
      {"Subscription.PurchaseTokenReq", "[9, 10]"},
      {"Subscription.RestorePreview", "[9, 11]"},
      {"Client", "[10]"},
      {"Client.Artifact", "[10, 0]"},
      {"Client.Artifacts", "[10, 1]"},
      {"Client.Params", "[10, 2]"},
      {"File", "[11]"},
      {"File.Metadata", "[11, 0]"},
      {"File.Id", "[11, 1]"},
      {"File.Summary", "[11, 2]"},
      {"File.DownloadReq", "[11, 3]"},
      {"Feedback", "[12]"},
      {"Feedback.Log", "[12, 0]"},
      {"Feedback.LogRes", "[12, 1]"},
      {"Feedback.Reply", "[12, 2]"},
      {"Feedback.CreateReq", "[12, 3]"},
      {"Feedback.Id", "[12, 4]"},
      {"Feedback.List", "[12, 5]"},
      {"Feedback.List.Summary", "[12, 5, 0]"},
      {"Analytics", "[13]"},
      {"Analytics.Event", "[13, 0]"},
      {"GlobalConfig", "[14]"},
      {"GlobalConfig.Version", "[14, 0]"},
      {"GlobalConfig.CountryCodeList", "[14, 1]"},
      {"GlobalConfig.LoginMethods", "[14, 2]"},
      {"GlobalConfig.File", "[14, 3]"},
      {"GlobalConfig.Subscription", "[14, 4]"},
      {"GlobalConfig.Feedback", "[14, 5]"},
      {"Space", "[15]"},
      {"Space.Summary", "[15, 0]"},
      {"Space.List", "[15, 1]"},
      // Map entries follow the named nested messages of their parent.
      {"Network.Info.DisplayNamesEntry", "[6, 1, 0]"},
      {"ServiceNode.Info.DisplayNamesEntry", "[7, 1, 0]"},
      {"Connection.Version.VersionsEntry", "[8, 1, 1]"},
      {"Subscription.Product.PriceOptionsEntry", "[9, 5, 0]"},
  };
  // A name may stand in the table only once: the size check after the loop counts rows, not
  // distinct messages, so a repeated row would hide a missing one.
  for (const auto& [name, path] : kCases) {
    SCOPED_TRACE(name);
    const auto* message = FindMessage(name);
    ASSERT_NE(message, nullptr);
    // Both sides are strings, because the comparison goes through PathText; a failure therefore
    // prints the two paths in readable form.
    EXPECT_EQ(PathText(IndexPath(message)), path);
  }
  // Every message of the file is in the table above.
  EXPECT_EQ(std::size(kCases),
            WalkFile(FindFile("proto/manager/client/message.proto")).messages.size());
}

TEST(SchemaTest, Enumerations) {
  // One enumeration with its path and its values. The path is that of the enclosing message
  // followed by the position among that message's enumerations. Enumerations and nested messages
  // are counted separately, so Connection.Stream.Action has {8, 3, 0} while the message
  // Connection.Stream.OnlineConfig has [8, 3, 0] as well.
  struct Case {
    std::string name;
    std::vector<int> path;
    // Names and numbers in declaration order. They are compared as a whole vector, so adding,
    // removing, renaming, renumbering or reordering a value fails the test.
    std::vector<std::pair<std::string, int>> values;
  };
  const std::vector<Case> cases = {
      {"Auth.MfaMethod",
       {1, 0},
       {{"MFA_METHOD_UNSPECIFIED", 0},
        {"MFA_METHOD_TOTP", 1},
        {"MFA_METHOD_EMAIL", 2},
        {"MFA_METHOD_SMS", 3}}},
      {"Auth.CredentialMethod",
       {1, 1},
       {{"CREDENTIAL_UNSPECIFIED", 0},
        {"CREDENTIAL_USERNAME_PASSWORD", 1},
        {"CREDENTIAL_PHONE_PASSWORD", 2},
        {"CREDENTIAL_EMAIL_PASSWORD", 3},
        {"CREDENTIAL_PHONE_CODE", 4},
        {"CREDENTIAL_EMAIL_CODE", 5},
        {"CREDENTIAL_WECHAT", 6},
        {"CREDENTIAL_APPLE", 7},
        {"CREDENTIAL_GOOGLE", 8},
        {"CREDENTIAL_PASSKEY", 9}}},
      {"Auth.LoginFlowState",
       {1, 2},
       {{"LOGIN_FLOW_UNSPECIFIED", 0},
        {"LOGIN_FLOW_AUTHENTICATED", 1},
        {"LOGIN_FLOW_MFA_VERIFY", 2},
        {"LOGIN_FLOW_MFA_SETUP", 3},
        {"LOGIN_FLOW_CHALLENGE_REQUIRED", 4},
        {"LOGIN_FLOW_VERIFY_REQUIRED", 5}}},
      {"Connection.Stream.Action",
       {8, 3, 0},
       {{"ACTION_NO_ACTION", 0},
        {"ACTION_CONNECT", 1},
        {"ACTION_DISCONNECT", 2},
        {"ACTION_UPDATE_STATS", 3}}},
      {"Connection.Stream.MessageCode",
       {8, 3, 1},
       {{"NotifyNoMessage", 0},
        {"NotifyServiceNodeOffline", 1},
        {"NotifyPolicyUpdated", 2},
        {"NotifyTimeExceeded", 3},
        {"NotifyTrafficExceeded", 4},
        {"NotifyDeviceLogout", 5},
        {"NotifyInternalError", 6},
        {"NotifyNetworkNotFound", 7},
        {"NotifyServiceNodeNotFound", 8},
        {"NotifyConnectingDeviceExceeded", 9},
        {"NotifyConnectingUnhealthy", 10},
        {"NotifyNetworkUpdated", 11}}},
      {"File.DownloadReq.Module", {11, 3, 0}, {{"MODULE_UNSPECIFIED", 0}, {"MODULE_FEEDBACK", 1}}},
  };
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* type = pool->FindEnumTypeByName(kPackage + "." + c.name);
    ASSERT_NE(type, nullptr);
    // The last number has to be appended separately, because IndexPath follows messages only. For
    // Auth.LoginFlowState the parent gives {1} and the type's own index 2 makes it {1, 2}.
    std::vector<int> path = IndexPath(type->containing_type());
    path.push_back(type->index());
    EXPECT_EQ(path, c.path);
    std::vector<std::pair<std::string, int>> values;
    for (int i = 0; i < type->value_count(); ++i) {
      values.emplace_back(type->value(i)->name(), type->value(i)->number());
    }
    EXPECT_EQ(values, c.values);
  }
}

// Rules that hold for every field of the file, and the few fields that are
// the exceptions (reserved numbers, the one-of, maps, packed enumerations).
TEST(SchemaTest, FieldRules) {
  // The walk includes the generated map entries, so their key and value fields have to meet the
  // same rules as declared fields.
  const Schema schema = WalkFile(FindFile("proto/manager/client/message.proto"));
  std::vector<std::string> reserved;
  std::vector<std::string> oneofs;
  for (const auto* message : schema.messages) {
    for (int i = 0; i < message->reserved_range_count(); ++i) {
      const auto* range = message->reserved_range(i);
      // The end of a range in a descriptor is exclusive, so one is taken off for the text. The
      // single reserved number 5 is stored as start 5 and end 6 and becomes "5-5".
      reserved.push_back(message->full_name() + " " + std::to_string(range->start) + "-" +
                         std::to_string(range->end - 1));
    }
    EXPECT_EQ(message->reserved_name_count(), 0) << message->full_name();
    EXPECT_EQ(message->extension_range_count(), 0) << message->full_name();
    // A proto3 field marked optional is represented by a generated one-of, and this count includes
    // those. Such a field would add a name to the list and fail the comparison below, besides
    // failing the check of the keyword.
    for (int i = 0; i < message->oneof_decl_count(); ++i) {
      oneofs.push_back(message->oneof_decl(i)->full_name());
    }
    for (int i = 0; i < message->field_count(); ++i) {
      const auto* field = message->field(i);
      SCOPED_TRACE(field->full_name());
      EXPECT_FALSE(field->is_required());
      EXPECT_FALSE(field->has_default_value());
      // The presence rule a few lines down holds only without this keyword, as an optional scalar
      // does have presence. A first optional field in the schema would need both checks changed
      // together.
      EXPECT_FALSE(field->has_optional_keyword());
      // With no field options set, packing and the like follow from the proto3 defaults and not
      // from an explicit choice in the schema.
      EXPECT_EQ(SetOptionCount(field->options()), 0u);
      EXPECT_NE(field->type(), pb::FieldDescriptor::TYPE_GROUP);
      // Singular scalars have no presence; message fields and one-of members do.
      EXPECT_EQ(field->has_presence(),
                !field->is_repeated() && (field->message_type() != nullptr ||
                                          field->real_containing_oneof() != nullptr));
      // Only repeated numbers, booleans and enumerations can be packed; strings, bytes and
      // messages are passed over here. Proto3 packs by default, and packing changes how the values
      // are laid out in the encoded message.
      if (field->is_repeated() && field->is_packable()) {
        EXPECT_TRUE(field->is_packed());
      }
    }
  }
  // A vector and not a set, so the order is that of the walk: Network has index 6 and Connection
  // index 8, which puts the Network row first.
  EXPECT_EQ(reserved, (std::vector<std::string>{
                          "manager.v25.client.Network.Info 5-5",
                          "manager.v25.client.Connection.Stream.OnlineConfig 2-2",
                      }));
  EXPECT_EQ(oneofs, (std::vector<std::string>{"manager.v25.client.File.data"}));

  const auto* file = FindMessage("File");
  // Checked before the one-of is indexed. The members below are compared by position, so swapping
  // their declarations fails the test even if their numbers stay.
  ASSERT_EQ(file->oneof_decl_count(), 1);
  const auto* data = file->oneof_decl(0);
  ASSERT_EQ(data->field_count(), 2);
  EXPECT_EQ(data->field(0)->name(), "metadata");
  EXPECT_EQ(data->field(0)->message_type(), FindMessage("File.Metadata"));
  EXPECT_EQ(data->field(1)->name(), "chunk");
  EXPECT_EQ(data->field(1)->type(), pb::FieldDescriptor::TYPE_BYTES);

  // The expected value type of one map. value_message stays null for scalar values and names the
  // message type otherwise.
  struct MapCase {
    std::string field;
    pb::FieldDescriptor::Type value_type;
    const pb::Descriptor* value_message;
  };
  const std::vector<MapCase> maps = {
      {"Network.Info.display_names", pb::FieldDescriptor::TYPE_STRING, nullptr},
      {"ServiceNode.Info.display_names", pb::FieldDescriptor::TYPE_STRING, nullptr},
      {"Connection.Version.versions", pb::FieldDescriptor::TYPE_MESSAGE,
       FindMessage("Connection.Version.Info")},
      {"Subscription.Product.price_options", pb::FieldDescriptor::TYPE_INT64, nullptr},
  };
  for (const auto& m : maps) {
    SCOPED_TRACE(m.field);
    const auto* field =
        pb::DescriptorPool::generated_pool()->FindFieldByName(kPackage + "." + m.field);
    ASSERT_NE(field, nullptr);
    // Has to end the test on failure, since map_key and map_value may only be called on the
    // message type of a map field.
    ASSERT_TRUE(field->is_map());
    EXPECT_EQ(field->message_type()->map_key()->type(), pb::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(field->message_type()->map_value()->type(), m.value_type);
    // A scalar value has no message type, so null matches null. In the one row with a message
    // value the descriptor is not null, so a misspelt name, for which FindMessage gives null,
    // fails here and does not pass unnoticed.
    EXPECT_EQ(field->message_type()->map_value()->message_type(), m.value_message);
  }

  // Fields whose type is easy to get wrong: numbers that are not
  // enumerations, the two 32-bit counts, and the fields named after
  // shadowed top-level messages.
  struct TypeCase {
    std::string field;
    pb::FieldDescriptor::Type type;
    // Relative to the package, such as "File.Summary" for Feedback.files.
    std::string type_name;  // message or enumeration, else empty
    // The field number that identifies the field in encoded messages, not its position in the
    // declaration. Changing it breaks peers that use the old number.
    int number;
  };
  const std::vector<TypeCase> types = {
      {"Connection.Stream.message_code", pb::FieldDescriptor::TYPE_INT64, "", 6},
      {"Connection.Stream.action", pb::FieldDescriptor::TYPE_ENUM, "Connection.Stream.Action", 1},
      {"Auth.PasswordFlowInitResult.state", pb::FieldDescriptor::TYPE_INT64, "", 1},
      {"Auth.PasswordFlowMethod.method", pb::FieldDescriptor::TYPE_INT64, "", 1},
      {"GlobalConfig.File.max_file_size", pb::FieldDescriptor::TYPE_INT32, "", 11},
      {"GlobalConfig.File.supported_file_extensions", pb::FieldDescriptor::TYPE_STRING, "", 12},
      {"Space.Summary.num_users", pb::FieldDescriptor::TYPE_INT32, "", 5},
      {"GlobalConfig.LoginMethods.methods", pb::FieldDescriptor::TYPE_ENUM, "Auth.CredentialMethod",
       2},
      {"GlobalConfig.file_config", pb::FieldDescriptor::TYPE_MESSAGE, "GlobalConfig.File", 4},
      {"GlobalConfig.subscription_config", pb::FieldDescriptor::TYPE_MESSAGE,
       "GlobalConfig.Subscription", 5},
      {"GlobalConfig.feedback_config", pb::FieldDescriptor::TYPE_MESSAGE, "GlobalConfig.Feedback",
       6},
      {"GlobalConfig.version", pb::FieldDescriptor::TYPE_MESSAGE, "GlobalConfig.Version", 1},
      {"User.Info.subscription", pb::FieldDescriptor::TYPE_MESSAGE, "Subscription.Info", 17},
      {"Feedback.files", pb::FieldDescriptor::TYPE_MESSAGE, "File.Summary", 5},
      {"File.DownloadReq.module", pb::FieldDescriptor::TYPE_ENUM, "File.DownloadReq.Module", 2},
  };
  for (const auto& t : types) {
    SCOPED_TRACE(t.field);
    const auto* field =
        pb::DescriptorPool::generated_pool()->FindFieldByName(kPackage + "." + t.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->type(), t.type);
    EXPECT_EQ(field->number(), t.number);
    // Stays empty for a scalar. A field refers to a message or to an enumeration but not to both,
    // so the two assignments cannot overwrite each other.
    std::string type_name;
    if (field->message_type() != nullptr) type_name = field->message_type()->full_name();
    if (field->enum_type() != nullptr) type_name = field->enum_type()->full_name();
    // Comparing full names tells a nested type from a top-level one with the same short name:
    // GlobalConfig.file_config must give "manager.v25.client.GlobalConfig.File", and the top-level
    // "manager.v25.client.File" would fail.
    EXPECT_EQ(type_name, t.type_name.empty() ? "" : kPackage + "." + t.type_name);
  }

  // JSON names: lower camel case without underscores; a leading capital stays.
  const std::vector<std::pair<std::string, std::string>> json = {
      {"Auth.Phone.send_only_when_exists", "sendOnlyWhenExists"},
      {"Auth.TotpQrCode.qr_png", "qrPng"},
      {"User.Info.Google.Bound", "Bound"},
      {"Connection.Stream.OnlineConfig.service_endpoint", "serviceEndpoint"},
      {"File.Metadata.md5", "md5"},
  };
  for (const auto& [name, json_name] : json) {
    const auto* field =
        pb::DescriptorPool::generated_pool()->FindFieldByName(kPackage + "." + name);
    ASSERT_NE(field, nullptr) << name;
    // A json_name written in the schema is kept on the field itself and not among its options, so
    // the check for zero options above would not reveal it; these samples compare the resulting
    // name directly.
    EXPECT_EQ(field->json_name(), json_name);
  }
}

// There is no value for streaming in both directions. The test derives both streaming flags from
// this one value, and a method with both set would fail against any of the three.
enum Kind { kUnary, kServerStream, kClientStream };

// One expected method of the service. The type names are relative to the package, and the request
// comes before the response.
struct MethodRow {
  const char* name;
  const char* request;
  const char* response;
  Kind kind;
  // A string_view can be stored in a constexpr table and still offers empty(), which decides
  // whether a row expects a rule.
  std::string_view verb;  // empty: no HTTP rule
  const char* path;
  // In an HTTP rule "*" maps the whole request message to the body, and an empty text means no
  // body. In the table the POST and PUT rows have "*", while the GET and DELETE rows have none.
  const char* body;
};

// The pattern is a one-of, so at most one verb is set. Every case is listed and there is no
// default, which lets a compiler with switch warnings enabled report a case added later. A rule
// without a pattern gives an empty text, which fails against a row that names a verb.
std::string Verb(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      return "GET";
    case google::api::HttpRule::kPut:
      return "PUT";
    case google::api::HttpRule::kPost:
      return "POST";
    case google::api::HttpRule::kDelete:
      return "DELETE";
    case google::api::HttpRule::kPatch:
      return "PATCH";
    case google::api::HttpRule::kCustom:
      return "CUSTOM";
    case google::api::HttpRule::PATTERN_NOT_SET:
      break;
  }
  return "";
}

// Reads the path from whichever member of the one-of is set, so it has to handle the same verbs as
// Verb. A custom or unset pattern gives an empty text. The accessor delete_ has its underscore
// because delete is a C++ keyword.
std::string Path(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      return rule.get();
    case google::api::HttpRule::kPut:
      return rule.put();
    case google::api::HttpRule::kPost:
      return rule.post();
    case google::api::HttpRule::kDelete:
      return rule.delete_();
    case google::api::HttpRule::kPatch:
      return rule.patch();
    default:
      return "";
  }
}

// The rows stand in the order in which the service declares its methods, and row i is compared
// with method i. A method inserted in the middle needs its row at the same place, or the rows
// after it fail as well. Verb and path belong together: "/client/auth/bind/passkey" serves three
// methods under PUT, POST and DELETE.
TEST(SchemaTest, Methods) {
  static constexpr MethodRow kRows[] = {
      {"Ping", "Empty", "Empty", kUnary, "", "", ""},
      {"AuthSendCodeToPhone", "Auth.Phone", "Auth.Code", kUnary, "POST", "/client/auth/phone/code",
       "*"},
      {"AuthSendCodeToEmail", "Auth.Email", "Auth.Code", kUnary, "POST", "/client/auth/email/code",
       "*"},
      {"AuthFlowInit", "Auth.FlowInitReq", "Auth.FlowInitResult", kUnary, "POST",
       "/client/auth/login/flow/init", "*"},
      {"AuthFlowGetChallenge", "Auth.FlowChallengeReq", "Auth.FlowChallengeResult", kUnary, "POST",
       "/client/auth/login/flow/challenge", "*"},
      {"AuthFlowVerify", "Auth.FlowVerifyReq", "Auth.FlowResult", kUnary, "POST",
       "/client/auth/login/flow/verify", "*"},
      {"AuthFlowMfaSetupInitiate", "Auth.FlowMfaSetupInitReq", "Auth.FlowMfaSetupInitResult",
       kUnary, "POST", "/client/auth/login/flow/mfa/setup/init", "*"},
      {"AuthFlowMfaSetupConfirm", "Auth.FlowMfaReq", "Auth.FlowResult", kUnary, "POST",
       "/client/auth/login/flow/mfa/setup/confirm", "*"},
      {"AuthFlowMfaVerify", "Auth.FlowMfaReq", "Auth.FlowResult", kUnary, "POST",
       "/client/auth/login/flow/mfa/verify", "*"},
      {"AuthFlowResume", "Empty", "Auth.FlowResult", kUnary, "POST",
       "/client/auth/login/flow/resume", "*"},
      {"AuthRefreshToken", "Auth.Tokens", "Auth.Tokens", kUnary, "POST", "/client/auth/refresh",
       "*"},
      {"AuthLogout", "Empty", "Empty", kUnary, "POST", "/client/auth/logout", "*"},
      {"AuthGenerateTotpQrCode", "Empty", "Auth.TotpQrCode", kUnary, "GET",
       "/client/auth/mfa/totp/qrcode", ""},
      {"AuthBindTotp", "Auth.BindTotp", "Empty", kUnary, "POST", "/client/auth/mfa/totp/bind", "*"},
      {"AuthUnbindTotp", "Empty", "Empty", kUnary, "DELETE", "/client/auth/mfa/totp/bind", ""},
      {"AuthBindEmail", "Auth.BindEmail", "Empty", kUnary, "POST", "/client/auth/bind/email", "*"},
      {"AuthUnbindEmail", "Empty", "Empty", kUnary, "DELETE", "/client/auth/bind/email", ""},
      {"AuthBindPhone", "Auth.BindPhone", "Empty", kUnary, "POST", "/client/auth/bind/phone", "*"},
      {"AuthUnbindPhone", "Empty", "Empty", kUnary, "DELETE", "/client/auth/bind/phone", ""},
      {"AuthBindWeChat", "Auth.BindWeChat", "Empty", kUnary, "POST", "/client/auth/bind/wechat",
       "*"},
      {"AuthUnbindWeChat", "Empty", "Empty", kUnary, "DELETE", "/client/auth/bind/wechat", ""},
      {"AuthBindAppleId", "Auth.BindApple", "Empty", kUnary, "POST", "/client/auth/bind/apple",
       "*"},
      {"AuthUnbindAppleId", "Empty", "Empty", kUnary, "DELETE", "/client/auth/bind/apple", ""},
      {"AuthBindGoogleId", "Auth.BindGoogle", "Empty", kUnary, "POST", "/client/auth/bind/google",
       "*"},
      {"AuthUnbindGoogleId", "Empty", "Empty", kUnary, "DELETE", "/client/auth/bind/google", ""},
      {"AuthGetPasskeyBindChallenge", "Auth.PasskeyDomain", "Auth.PasskeyChallenge", kUnary, "PUT",
       "/client/auth/bind/passkey", "*"},
      {"AuthBindPasskey", "Auth.BindPasskey", "Empty", kUnary, "POST", "/client/auth/bind/passkey",
       "*"},
      {"AuthUnbindPasskey", "Auth.UnbindPasskey", "Empty", kUnary, "DELETE",
       "/client/auth/bind/passkey", ""},
      {"AuthPasswordFlowInit", "Auth.PasswordFlowInitReq", "Auth.PasswordFlowInitResult", kUnary,
       "POST", "/client/auth/password/flow/init", "*"},
      {"AuthPasswordFlowSendCode", "Auth.PasswordFlowSendCodeReq", "Auth.Code", kUnary, "POST",
       "/client/auth/password/flow/code", "*"},
      {"AuthPasswordFlowVerify", "Auth.PasswordFlowVerifyReq", "Empty", kUnary, "POST",
       "/client/auth/password/flow/verify", "*"},
      {"AuthPasswordFlowComplete", "Auth.PasswordFlowCompleteReq", "Empty", kUnary, "POST",
       "/client/auth/password/flow/complete", "*"},
      {"UserGet", "Empty", "User.Info", kUnary, "GET", "/client/user", ""},
      {"UserRename", "User.RenameReq", "Empty", kUnary, "PUT", "/client/user/name", "*"},
      {"UserUpdateMfa", "User.UpdateMfaReq", "Empty", kUnary, "PUT", "/client/user/mfa", "*"},
      {"UserSetPassword", "User.SetPasswordReq", "Empty", kUnary, "PUT", "/client/user/password",
       "*"},
      {"UserDelete", "Empty", "Empty", kUnary, "DELETE", "/client/user", ""},
      {"DeviceList", "Empty", "Device.List", kUnary, "GET", "/client/user/device", ""},
      {"DeviceUnbind", "Device.UnbindReq", "Empty", kUnary, "DELETE", "/client/device", ""},
      {"DeviceRename", "Device.RenameReq", "Empty", kUnary, "PUT", "/client/device/name", "*"},
      {"DeviceUpdateInfo", "Device.UpdateInfoReq", "Empty", kUnary, "PUT", "/client/device/info",
       "*"},
      {"ClientListNetworks", "Empty", "Network.List", kUnary, "", "", ""},
      {"ClientListServiceNodes", "Network.Id", "ServiceNode.List", kUnary, "", "", ""},
      {"ClientConnectTunnel", "Connection.CreateReq", "Connection.Stream", kServerStream, "", "",
       ""},
      {"ClientReport", "Connection.ReportReq", "Empty", kUnary, "", "", ""},
      {"GetStripePaymentLink", "Subscription.PaymentLinkReq", "Subscription.PaymentLink", kUnary,
       "POST", "/client/subscription/stripe/payment_link", "*"},
      {"GetStripeBillingPortalUrl", "Subscription.PortalUrlReq", "Subscription.PortUrl", kUnary,
       "POST", "/client/subscription/stripe/portal_url", "*"},
      {"GetStripeProductInfo", "Empty", "Subscription.StripeProducts", kUnary, "GET",
       "/client/subscription/stripe/product", ""},
      {"GetSubscriptionProductIds", "Subscription.Method", "Subscription.ProductIds", kUnary, "GET",
       "/client/subscription/product_ids", ""},
      {"PreviewRestoreGooglePurchaseToken", "Subscription.PurchaseTokenReq",
       "Subscription.RestorePreview", kUnary, "POST", "/client/subscription/google/restore/preview",
       "*"},
      {"RestoreGooglePurchaseToken", "Subscription.PurchaseTokenReq", "Empty", kUnary, "POST",
       "/client/subscription/google/restore", "*"},
      {"PreviewRestoreApplePurchaseToken", "Subscription.PurchaseTokenReq",
       "Subscription.RestorePreview", kUnary, "POST", "/client/subscription/apple/restore/preview",
       "*"},
      {"RestoreApplePurchaseToken", "Subscription.PurchaseTokenReq", "Empty", kUnary, "POST",
       "/client/subscription/apple/restore", "*"},
      {"GetKelmClientProducts", "Client.Params", "Client.Artifacts", kUnary, "GET",
       "/client/product", ""},
      {"UploadFile", "File", "File.Id", kClientStream, "", "", ""},
      {"DownloadFile", "File.DownloadReq", "File", kServerStream, "", "", ""},
      {"CreateFeedback", "Feedback.CreateReq", "Empty", kUnary, "", "", ""},
      {"GetFeedbackById", "Feedback.Id", "Feedback", kUnary, "", "", ""},
      {"ListFeedbacksUnderAccount", "Empty", "Feedback.List", kUnary, "", "", ""},
      {"ReplyFeedback", "Feedback.CreateReq", "Empty", kUnary, "", "", ""},
      {"DeleteFeedback", "Feedback.Id", "Empty", kUnary, "", "", ""},
      {"GetGlobalConfiguration", "Device.Type", "GlobalConfig", kUnary, "GET", "/client/config",
       ""},
      {"ReportAnalyticsEvent", "Analytics.Event", "Empty", kUnary, "POST",
       "/client/analytics/event", "*"},
      {"GetMySpace", "Empty", "Space.List", kUnary, "", "", ""},
  };
  const auto* service =
      pb::DescriptorPool::generated_pool()->FindServiceByName("manager.v25.client.KelmClient");
  ASSERT_NE(service, nullptr);
  // Ends the test on a mismatch, so kRows[i] stays in range, and no method can be added without a
  // row.
  ASSERT_EQ(service->method_count(), static_cast<int>(std::size(kRows)));
  int rules = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const auto& row = kRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    // This is the path under which gRPC sends a call, so renaming the service, the package or a
    // method makes existing clients call something the server does not know.
    EXPECT_EQ("/" + service->full_name() + "/" + method->name(),
              std::string("/manager.v25.client.KelmClient/") + row.name);
    EXPECT_EQ(method->input_type()->full_name(), kPackage + "." + row.request);
    EXPECT_EQ(method->output_type()->full_name(), kPackage + "." + row.response);
    // Both flags are compared for every row, so a unary method is one where both are false.
    EXPECT_EQ(method->client_streaming(), row.kind == kClientStream);
    EXPECT_EQ(method->server_streaming(), row.kind == kServerStream);

    const auto& options = method->options();
    // The HTTP rule is an extension of the method options, and ListFields counts it like a normal
    // field. A method with a rule therefore has exactly one option, and one without has none.
    EXPECT_EQ(SetOptionCount(options), row.verb.empty() ? 0u : 1u);
    // An option whose definition is not linked in would be kept as unknown data and escape the
    // count above.
    EXPECT_EQ(options.GetReflection()->GetUnknownFields(options).field_count(), 0);
    if (row.verb.empty()) {
      EXPECT_FALSE(options.HasExtension(google::api::http));
      // Methods without a rule are reachable only through gRPC as far as this schema says. The
      // path and body of their rows are not looked at, and they do not enter the total.
      continue;
    }
    ++rules;
    ASSERT_TRUE(options.HasExtension(google::api::http));
    const auto& rule = options.GetExtension(google::api::http);
    // Text from the row is compared with the rule in three parts. For UserRename they are "PUT",
    // "/client/user/name" and "*".
    EXPECT_EQ(Verb(rule), row.verb);
    EXPECT_EQ(Path(rule), row.path);
    EXPECT_EQ(rule.body(), row.body);
    EXPECT_EQ(rule.selector(), "");
    EXPECT_EQ(rule.response_body(), "");
    // An additional binding would give a method a second verb and path that the table has no
    // columns for, so none is allowed.
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
  // 64 rows less the 13 without a verb. The number is written out separately so that clearing a
  // verb in the table and dropping the rule from the schema together still fails; adding a method
  // with a rule means raising it by one.
  EXPECT_EQ(rules, 51);
}

}  // namespace
}  // namespace manager::v25::client
