// How the guest's tests talk to the host peer: lines on the guest's console
// (ttyS0), away from the line under test (ttyS1).
//
// The guest writes kCommand + a command + "\n"; the peer answers every
// command with kReply + its answer + "\n". Every other console line is the
// guest's output, which the peer passes through. The guest's /init ends with
// kExit + the test binary's exit status.
//
// Commands (the far end of ttyS1 is "the line"):
//   reset               stop sending, drop what waits, read and drop   -> ok
//   echo                send back everything read                      -> ok
//   sink SEED           read and check against the pattern             -> ok
//   sunk                -> "RECEIVED MISMATCH": bytes read since sink, and the
//                          offset of the first that broke the pattern (-1: none)
//   source COUNT SEED   send COUNT pattern bytes                       -> ok
//   sourced             -> bytes of the source sent so far
//   hold / release      stop / go on reading the line                  -> ok
//   break               a break on the line, from the host             -> ok
#pragma once

#include <string_view>

namespace kep::uart {

inline constexpr std::string_view kCommand = "@@peer ";
inline constexpr std::string_view kReply = "@@reply ";
inline constexpr std::string_view kExit = "@@exit ";

}  // namespace kep::uart
