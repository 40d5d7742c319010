// The manager's error records: the wire form as a status text carries it,
// and the record a failed call turns into. A record that was read writes,
// and reads back the same.
#include "common/grpc_error.h"
#include "corelib/errors/errors.h"
#include "tests/fuzz/fuzz.h"

using corelib::errors::Error;

namespace {

bool Same(const Error& a, const Error& b) {
  return a.Code == b.Code && a.Meta == b.Meta && a.Reason == b.Reason && a.Chain == b.Chain &&
         a.TraceID == b.TraceID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Error e;
  if (e.UnmarshalJSON(text).has_value()) {
    (void)e.Message();
    (void)e.Origin();
    auto wire = e.MarshalJSON();
    KELM_FUZZ_CHECK(wire.has_value());
    Error back;
    KELM_FUZZ_CHECK(back.UnmarshalJSON(*wire).has_value());
    KELM_FUZZ_CHECK(Same(e, back));
  }

  auto rec = common::DecodeGRPCError(corelib::Err(std::string(text)).WithCode(14));
  KELM_FUZZ_CHECK(rec != nullptr);
  (void)rec->Message();
  (void)rec->ToErr();
  return 0;
}
