// Wire behaviour of the generated records: encodings worked out by hand from
// the field numbers and types, unknown fields carried through, open
// enumerations, the one-of, and zero-value reads of absent sub-records.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "proto/manager/client/enum_string.h"
#include "proto/manager/client/message.pb.h"

namespace manager::v25::client {
namespace {

namespace pb = google::protobuf;

// The tests compare serialized records with hex written by hand. Bytes turns that hex into wire
// input for ParseFromString, and Hex turns what a record serializes to back into the same spaced,
// lower-case form, so a mismatch can be read byte by byte. The table-driven tests build each
// record through a factory and handle it as a plain Message, while the others parse into one
// concrete type and check its getters. Nothing is shared between tests.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be signed; a byte such as 0xff would
  // then shift to a negative index into kDigits.
  for (unsigned char c : bytes) {
    // The separator goes before every byte but the first, so an empty encoding gives "" and
    // matches the table's empty strings.
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Reads two digits per byte and skips spaces between pairs, so "0a 01" gives two bytes. A pair
// that does not start with a hex digit makes std::stoi throw, which fails the test.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

// The factory returns the base class so that records of unrelated types fit in one table.
struct Golden {
  std::string name;
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string hex;
};

// Each record encodes to exactly these bytes, and decoding them into a new
// record of the same type gives an equal record.
TEST(WireTest, GoldenEncodings) {
  // A field starts with a tag, its number times 8 plus the wire type: 0 for a varint, 2 for
  // length-delimited data, 5 for four fixed bytes. So 0a is field 1 with a length, and 18 is field
  // 3 as a varint.
  const std::vector<Golden> cases = {
      {"empty message", [] { return std::make_unique<Empty>(); }, ""},
      {"false bool is not sent",
       [] {
         auto m = std::make_unique<User_UpdateMfaReq>();
         // The field has no presence of its own, so setting it to its default leaves the same
         // bytes as never setting it.
         m->set_enabled(false);
         return m;
       },
       ""},
      {"empty text is not sent",
       [] {
         auto m = std::make_unique<Device_Type>();
         m->set_type("");
         return m;
       },
       ""},
      {"phone without send_only_when_exists",
       [] {
         auto m = std::make_unique<Auth_Phone>();
         m->set_country_code("86");
         m->set_number("123");
         return m;
       },
       "0a 02 38 36 12 03 31 32 33"},
      {"phone with send_only_when_exists",
       [] {
         auto m = std::make_unique<Auth_Phone>();
         m->set_country_code("1");
         // The number is left unset here, so no tag 12 stands between field 1 and the flag, 18 01.
         m->set_send_only_when_exists(true);
         return m;
       },
       "0a 01 31 18 01"},
      {"flow verify with token and password only",
       [] {
         auto m = std::make_unique<Auth_FlowVerifyReq>();
         m->set_flow_token("f");
         m->set_password("p");
         return m;
       },
       "0a 01 66 12 01 70"},
      {"packed repeated enumeration",
       [] {
         auto m = std::make_unique<GlobalConfig_LoginMethods>();
         m->set_self_registration(true);
         // The three values share one tag: 12 for field 2, 03 for the length in bytes, then 01 07
         // 09.
         m->add_methods(Auth_CredentialMethod_CREDENTIAL_USERNAME_PASSWORD);
         m->add_methods(Auth_CredentialMethod_CREDENTIAL_APPLE);
         m->add_methods(Auth_CredentialMethod_CREDENTIAL_PASSKEY);
         return m;
       },
       "08 01 12 03 01 07 09"},
      {"negative int32 is a ten-byte varint, fields 11 and 12",
       [] {
         auto m = std::make_unique<GlobalConfig_File>();
         // A negative int32 is sign-extended to 64 bits before encoding. At seven bits a byte that
         // takes ten bytes: nine times ff, then 01 for the last bit.
         m->set_max_file_size(-1);
         m->add_supported_file_extensions(".log");
         return m;
       },
       "58 ff ff ff ff ff ff ff ff ff 01 62 04 2e 6c 6f 67"},
      {"negative int32 count",
       [] {
         auto m = std::make_unique<Space_Summary>();
         m->set_num_users(-2);
         m->set_is_system(true);
         return m;
       },
       "28 fe ff ff ff ff ff ff ff ff 01 38 01"},
      {"map of text to text",
       [] {
         // A map entry travels as a nested record with the key as field 1 and the value as field
         // 2, here seven bytes under field 10 (tag 52). One entry keeps the expected bytes fixed,
         // since the order of several is not guaranteed.
         auto m = std::make_unique<Network_Info>();
         m->set_id("n");
         (*m->mutable_display_names())["en"] = "A";
         return m;
       },
       "0a 01 6e 52 07 0a 02 65 6e 12 01 41"},
      {"map of text to int64",
       [] {
         // 300 is 2 * 128 + 44, so the low group comes first as 2c with the continuation bit, ac,
         // followed by 02.
         auto m = std::make_unique<Subscription_Product>();
         (*m->mutable_price_options())["m"] = 300;
         return m;
       },
       "2a 06 0a 01 6d 10 ac 02"},
      {"map of text to message",
       [] {
         auto m = std::make_unique<Connection_Version>();
         (*m->mutable_versions())["v"].set_version("1");
         return m;
       },
       "0a 08 0a 01 76 12 03 0a 01 31"},
      {"one-of holding the chunk",
       [] {
         auto m = std::make_unique<File>();
         m->set_chunk("ab");
         return m;
       },
       "12 02 61 62"},
      {"one-of holding the metadata",
       [] {
         auto m = std::make_unique<File>();
         m->mutable_metadata()->set_file_name("a.txt");
         return m;
       },
       "0a 07 0a 05 61 2e 74 78 74"},
      {"one-of holding an empty chunk is still sent",
       [] {
         auto m = std::make_unique<File>();
         // A member of a one-of does have presence: choosing the chunk is itself information, so
         // the empty value is sent as tag 12 and length 00, unlike an ordinary empty text field.
         m->set_chunk("");
         return m;
       },
       "12 00"},
      {"nested records of a control message",
       [] {
         auto m = std::make_unique<Connection_Stream>();
         m->set_action(Connection_Stream_Action_ACTION_CONNECT);
         // The configuration is 20 bytes (14 in hex): 15 for the endpoint with its tag and length,
         // and 5 for the nested key record under field 7.
         auto* config = m->mutable_online_config();
         config->set_service_endpoint("1.2.3.4:51820");
         config->mutable_wireguard()->set_service_public_key("k");
         m->set_message_code(Connection_Stream_MessageCode_NotifyNetworkNotFound);
         return m;
       },
       "08 01 1a 14 0a 0d 31 2e 32 2e 33 2e 34 3a 35 31 38 32 30 3a 03 0a 01 6b 30 07"},
      {"present but empty sub-record",
       [] {
         auto m = std::make_unique<Auth_FlowResult>();
         // Calling the mutable accessor is enough to create the sub-record, which is then sent as
         // 12 00 though nothing in it is set.
         m->mutable_token();
         m->add_available_setup_methods(Auth_MfaMethod_MFA_METHOD_TOTP);
         return m;
       },
       "12 00 2a 01 01"},
      {"user record with nested access plan and subscription",
       [] {
         auto m = std::make_unique<User_Info>();
         // From field 16 on, a tag needs two bytes: 16 * 8 + 2 = 130 is 82 01. In the same way
         // field 17 gives 8a 01 and field 25, a varint, gives c8 01.
         m->mutable_access()->mutable_plan()->set_unlimited(true);
         m->mutable_subscription()->set_has_subscription(true);
         m->set_is_operation_admin(true);
         return m;
       },
       "82 01 04 2a 02 08 01 8a 01 02 08 01 c8 01 01"},
      {"negative message code",
       [] {
         auto m = std::make_unique<Connection_Stream>();
         // The code is a plain integer field, not an enumeration field, so the setter takes a
         // number that has no name.
         m->set_message_code(-1);
         return m;
       },
       "30 ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    std::string encoded;
    ASSERT_TRUE(message->SerializeToString(&encoded));
    EXPECT_EQ(Hex(encoded), c.hex);

    // New makes an empty record of the same concrete type and hands over ownership, hence the
    // unique_ptr.
    std::unique_ptr<pb::Message> decoded(message->New());
    // Decoding starts from the table's hex, not from the bytes just encoded, so an error made
    // alike in both directions cannot hide.
    ASSERT_TRUE(decoded->ParseFromString(Bytes(c.hex)));
    EXPECT_EQ(decoded->ShortDebugString(), message->ShortDebugString());
  }
}

// Fields that this schema does not name (later additions, reserved or unused
// numbers) survive a decode and are sent again; Reset drops them.
TEST(WireTest, UnknownFieldsAreKept) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<pb::Message>()> make;
    std::string hex;  // known fields first, in number order, then unknown ones
    int unknown;
  };
  // Unknown fields are written after the known ones, whatever their numbers. In the first case
  // field 4 (22 01 7a) therefore stands after field 5 (2a 01 64); in number order the input would
  // not come back byte for byte.
  const std::vector<Case> cases = {
      {"challenge result with field 4 from a later schema",
       [] { return std::make_unique<Auth_FlowChallengeResult>(); }, "08 01 2a 01 64 22 01 7a", 1},
      {"network with reserved field 5", [] { return std::make_unique<Network_Info>(); },
       "0a 01 6e 2a 01 78", 1},
      {"online configuration with reserved field 2",
       [] { return std::make_unique<Connection_Stream_OnlineConfig>(); }, "0a 01 65 12 01 78", 1},
      {"file limits under numbers 1 and 2", [] { return std::make_unique<GlobalConfig_File>(); },
       "08 05 12 01 78", 2},
      {"fixed-width and varint unknowns in an empty message",
       [] { return std::make_unique<Empty>(); }, "08 96 01 15 01 02 03 04", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    ASSERT_TRUE(message->ParseFromString(Bytes(c.hex)));
    // The unknown fields are reached through reflection because the loop knows the record only as
    // a Message.
    const auto& reflection = *message->GetReflection();
    EXPECT_EQ(reflection.GetUnknownFields(*message).field_count(), c.unknown);
    EXPECT_EQ(Hex(message->SerializeAsString()), c.hex);

    message->Clear();
    EXPECT_EQ(message->SerializeAsString(), "");
  }

  // The limits live under numbers 11 and 12, so data under 1 and 2 must not show up in their
  // getters.
  GlobalConfig_File limits;
  ASSERT_TRUE(limits.ParseFromString(Bytes("08 05 12 01 78")));
  EXPECT_EQ(limits.max_file_size(), 0);
  EXPECT_EQ(limits.supported_file_extensions_size(), 0);
}

// proto3 enumerations are open: a number without a name decodes, reads back
// as that number and is sent again unchanged; its text form is the number.
TEST(WireTest, OpenEnumerations) {
  Auth_FlowInitResult init;
  ASSERT_TRUE(init.ParseFromString(Bytes("08 07 12 01 74")));
  EXPECT_EQ(static_cast<int>(init.state()), 7);
  EXPECT_EQ(EnumString(init.state()), "7");
  EXPECT_EQ(Hex(init.SerializeAsString()), "08 07 12 01 74");

  Auth_FlowResult result;
  // The list is packed as 1 and 99. The unnamed 99 keeps its place in the list and does not move
  // to the unknown fields.
  ASSERT_TRUE(result.ParseFromString(Bytes("2a 02 01 63")));
  ASSERT_EQ(result.available_setup_methods_size(), 2);
  EXPECT_EQ(result.available_setup_methods(0), Auth_MfaMethod_MFA_METHOD_TOTP);
  EXPECT_EQ(static_cast<int>(result.available_setup_methods(1)), 99);
  EXPECT_EQ(Hex(result.SerializeAsString()), "2a 02 01 63");

  // A repeated enumeration also accepts the unpacked form.
  GlobalConfig_LoginMethods methods;
  // Tag 10 is field 2 as a single varint, once per element. Encoding again packs both, so the
  // values survive but the bytes change to 12 02 08 0c.
  ASSERT_TRUE(methods.ParseFromString(Bytes("10 08 10 0c")));
  ASSERT_EQ(methods.methods_size(), 2);
  EXPECT_EQ(methods.methods(0), Auth_CredentialMethod_CREDENTIAL_GOOGLE);
  EXPECT_EQ(static_cast<int>(methods.methods(1)), 12);
  EXPECT_EQ(Hex(methods.SerializeAsString()), "12 02 08 0c");

  Connection_Stream stream;
  // e8 07 decodes as 104 + 7 * 128 = 1000.
  ASSERT_TRUE(stream.ParseFromString(Bytes("08 09 30 e8 07")));
  EXPECT_EQ(static_cast<int>(stream.action()), 9);
  EXPECT_EQ(stream.message_code(), 1000);
}

// A named value gives its bare name without the enclosing type's prefix; a number without a name,
// negative ones included, gives its decimal text.
TEST(WireTest, EnumString) {
  EXPECT_EQ(EnumString(Auth_LoginFlowState_LOGIN_FLOW_MFA_VERIFY), "LOGIN_FLOW_MFA_VERIFY");
  EXPECT_EQ(EnumString(static_cast<Auth_LoginFlowState>(7)), "7");
  EXPECT_EQ(EnumString(static_cast<Auth_LoginFlowState>(-3)), "-3");
  EXPECT_EQ(EnumString(Auth_MfaMethod_MFA_METHOD_UNSPECIFIED), "MFA_METHOD_UNSPECIFIED");
  EXPECT_EQ(EnumString(Auth_CredentialMethod_CREDENTIAL_PASSKEY), "CREDENTIAL_PASSKEY");
  EXPECT_EQ(EnumString(Connection_Stream_Action_ACTION_UPDATE_STATS), "ACTION_UPDATE_STATS");
  EXPECT_EQ(EnumString(Connection_Stream_MessageCode_NotifyNetworkUpdated), "NotifyNetworkUpdated");
  EXPECT_EQ(EnumString(File_DownloadReq_Module_MODULE_FEEDBACK), "MODULE_FEEDBACK");
}

TEST(WireTest, OneOfDecodesAsTheLastMember) {
  File frame;
  // Metadata with file name "a" comes first, then chunk "x". Each member read replaces the one
  // before, so only the chunk is left.
  ASSERT_TRUE(frame.ParseFromString(Bytes("0a 03 0a 01 61 12 01 78")));
  EXPECT_EQ(frame.data_case(), File::kChunk);
  EXPECT_EQ(frame.chunk(), "x");
  EXPECT_FALSE(frame.has_metadata());
  // The getter of a member that is not held returns an empty default instead of failing, so
  // data_case must be asked first where the difference matters.
  EXPECT_EQ(frame.metadata().file_name(), "");

  // ParseFromString clears the record before it reads, so the chunk from the parse above does not
  // carry over.
  ASSERT_TRUE(frame.ParseFromString(Bytes("12 01 78 0a 03 0a 01 61")));
  EXPECT_EQ(frame.data_case(), File::kMetadata);
  EXPECT_EQ(frame.metadata().file_name(), "a");
  EXPECT_EQ(frame.chunk(), "");

  ASSERT_TRUE(frame.ParseFromString(""));
  EXPECT_EQ(frame.data_case(), File::DATA_NOT_SET);
}

// A getter on an absent sub-record returns a shared empty default, so chains such as
// access().plan() need no check at each step, and reading does not create the sub-record. Only the
// has_ accessors tell absent from empty.
TEST(WireTest, AbsentSubRecordsReadAsEmpty) {
  User_Info info;
  ASSERT_TRUE(info.ParseFromString(Bytes("22 01 75")));  // username "u" only
  EXPECT_EQ(info.username(), "u");
  EXPECT_FALSE(info.has_access());
  EXPECT_FALSE(info.access().has_plan());
  EXPECT_EQ(info.access().traffic_used(), 0);
  EXPECT_EQ(info.access().plan().traffic_num(), 0);
  EXPECT_FALSE(info.has_phone());
  EXPECT_EQ(info.phone().country_code(), "");
  EXPECT_EQ(info.phone().number(), "");
  // This has_subscription is a bool field inside the sub-record, not a test for the presence of
  // the sub-record.
  EXPECT_FALSE(info.subscription().has_subscription());
  EXPECT_FALSE(info.google().bound());

  Access access;
  ASSERT_TRUE(access.ParseFromString(Bytes("08 05")));
  EXPECT_EQ(access.traffic_used(), 5);
  EXPECT_FALSE(access.has_plan());
  EXPECT_FALSE(access.plan().unlimited());

  Auth_FlowResult result;
  // An authenticated state can arrive without a token. The token getters then give empty text, so
  // the state alone does not prove that a token came.
  ASSERT_TRUE(result.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(result.state(), Auth_LoginFlowState_LOGIN_FLOW_AUTHENTICATED);
  EXPECT_FALSE(result.has_token());
  EXPECT_EQ(result.token().access_token(), "");
  EXPECT_EQ(result.token().refresh_token(), "");

  Connection_Stream stream;
  ASSERT_TRUE(stream.ParseFromString(Bytes("08 01")));
  EXPECT_FALSE(stream.has_online_config());
  EXPECT_EQ(stream.online_config().service_endpoint(), "");
  EXPECT_FALSE(stream.online_config().has_wireguard());

  GlobalConfig config;
  // Zero bytes are a valid encoding of a record with nothing set, so the parse succeeds.
  ASSERT_TRUE(config.ParseFromString(""));
  EXPECT_FALSE(config.has_file_config());
  EXPECT_FALSE(config.subscription_config().enabled());
  EXPECT_FALSE(config.login_methods().self_registration());
  EXPECT_EQ(config.login_methods().methods_size(), 0);
}

// The JSON form names fields by their JSON names.
TEST(WireTest, JsonNames) {
  Auth_Phone phone;
  phone.set_country_code("1");
  phone.set_send_only_when_exists(true);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(phone, &json).ok());
  EXPECT_EQ(json, R"({"countryCode":"1","sendOnlyWhenExists":true})");

  User_Info_Google google;
  // The JSON key "Bound" keeps its capital although the accessor is lower-case, so keys cannot be
  // derived from accessor names.
  google.set_bound(true);
  google.set_email_verified(true);
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(google, &json).ok());
  EXPECT_EQ(json, R"({"Bound":true,"emailVerified":true})");

  Auth_TotpQrCode code;
  ASSERT_TRUE(
      pb::util::JsonStringToMessage(R"({"qrPng":"AAE=","authUri":"otpauth://x"})", &code).ok());
  // The base64 text "AAE=" is the bytes 00 01. The length is given because a string built from the
  // literal alone would end at the leading zero byte.
  EXPECT_EQ(code.qr_png(), std::string("\x00\x01", 2));
  EXPECT_EQ(code.auth_uri(), "otpauth://x");
}

}  // namespace
}  // namespace manager::v25::client
