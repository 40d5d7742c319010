// The first frame a server sends on a connection, read before the HTTP/2
// session sees it: its SETTINGS, or a GOAWAY in their place when it refuses
// the connection (the project's own server names the bound it met in the
// GOAWAY's text). A session takes a GOAWAY before SETTINGS for a protocol
// error and drops its text, so both the client and kelmarc's probe of the
// daemon read it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corelib::rpc {

struct FirstFrame {
  enum class Kind {
    kIncomplete,  // more bytes are needed
    kSettings,    // SETTINGS on stream 0: the server serves the connection
    kGoaway,      // GOAWAY on stream 0 with its fields
    kOther,       // anything else: not a server's start
  };
  Kind kind = Kind::kIncomplete;
  uint32_t lastStreamId = 0;
  uint32_t errorCode = 0;
  // The GOAWAY's debug data, cut at the reader's bound.
  std::string debugData;
};

// Reads the frame at the start of `received` (what the server sent first,
// after no preface of its own). A GOAWAY longer than a frame may be without
// SETTINGS counts as kOther.
FirstFrame ReadFirstFrame(std::string_view received, size_t maxDebugData = 1024);

}  // namespace corelib::rpc
