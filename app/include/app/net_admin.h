// Whether this process may configure the network (open the virtual adapter, change
// addresses and routes): root, or the CAP_NET_ADMIN capability, which the install
// step can grant to the program file (setcap cap_net_admin+ep).
#pragma once

namespace varaved {

bool may_configure_network();

}  // namespace varaved
