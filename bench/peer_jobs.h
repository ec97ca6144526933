// The peer's side of each job (runs in the child process).
#pragma once

#include "peer.h"

namespace kepbench {

PeerReport RunPeerJob(const PeerJob& job, int fd, SharedStamps& stamps);

}  // namespace kepbench
