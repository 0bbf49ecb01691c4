#include "app/net_admin.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace varaved {

bool may_configure_network() {
    // The effective set decides, for root too: root inside a container that dropped
    // the capability cannot open the adapter either.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return ::geteuid() == 0;
    return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

}  // namespace varaved
