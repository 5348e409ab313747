#pragma once

// What the loopback sshd and this process's sockets say about our SSH
// connections: whether a session really ended, seen from both sides.

#include <vector>

namespace tv::test {

// Local ports of this process's established TCP connections to 127.0.0.1:port.
std::vector<int> local_ports_to(int remote_port);

// True once the sshd log reports the connection from that local port ended.
bool sshd_saw_disconnect(int local_port);

}  // namespace tv::test
