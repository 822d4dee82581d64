// The HTTP server module's reading of a request header (http/HttpRequest.h) on any bytes. The
// first byte picks where the bytes are cut into the pieces that a socket would hand over; the
// rest is what a client sent.
//
// Properties:
//  - HeaderScan finds the same end, with the same count of lines, whether it is given the bytes
//    whole or piece by piece, and that end is the first blank line's: the first LF that an LF or
//    a CR LF follows;
//  - ReadRequest on the header (or on all the bytes when they hold no end) either refuses it with
//    one of the statuses it says (400, 405, 421, 505, never a success), or reads a GET or HEAD
//    whose path begins with '/' and holds no NUL;
//  - neither reads beyond its bytes nor misbehaves otherwise (AddressSanitizer and UBSan).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "http/HttpRequest.h"

namespace {

// The first blank line's end and the line ends before it, found naively; 0 ends when none.
std::size_t NaiveEnd(std::string_view in, std::size_t& lines) {
  lines = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\n') {
      continue;
    }
    ++lines;
    if (in.substr(i + 1, 1) == "\n") {
      return i + 2;
    }
    if (in.substr(i + 1, 2) == "\r\n") {
      return i + 3;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + data[0] % 64;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);

  HeaderScan whole;
  const std::size_t end = whole.Scan(in);
  HeaderScan pieces;
  std::size_t endInPieces = 0;
  for (std::size_t taken = 0; taken < in.size() && endInPieces == 0;) {
    taken = std::min(in.size(), taken + piece);
    endInPieces = pieces.Scan(std::string_view(in).substr(0, taken));
  }
  std::size_t naiveLines = 0;
  const std::size_t naive = NaiveEnd(in, naiveLines);
  if (end != endInPieces || end != naive) {
    fuzz::Fail("the header's end of " + fuzz::Quoted(in) + ": whole " + std::to_string(end) +
               ", in pieces of " + std::to_string(piece) + " " + std::to_string(endInPieces) +
               ", naively " + std::to_string(naive));
  }
  if (end != 0 && (whole.Lines() != naiveLines || pieces.Lines() != naiveLines)) {
    fuzz::Fail("the lines of " + fuzz::Quoted(in) + ": whole " + std::to_string(whole.Lines()) +
               ", in pieces " + std::to_string(pieces.Lines()) + ", naively " +
               std::to_string(naiveLines));
  }

  ListenAddress address;
  address.port = 9101;
  static const HostCheck hosts(address, {"thermo"});
  RequestHead request;
  const std::optional<HttpReply> refused =
      ReadRequest(std::string_view(in).substr(0, end != 0 ? end : in.size()), hosts, request);
  if (refused) {
    const int status = refused->status;
    if (status != 400 && status != 405 && status != 421 && status != 505) {
      fuzz::Fail(fuzz::Quoted(in) + " refused with " + std::to_string(status));
    }
    return 0;
  }
  if ((request.method != "GET" && request.method != "HEAD") || request.path.empty() ||
      request.path.front() != '/' || request.path.find('\0') != std::string::npos) {
    fuzz::Fail(fuzz::Quoted(in) + " read as " + fuzz::Quoted(request.method) + " " +
               fuzz::Quoted(request.path));
  }
  return 0;
}
