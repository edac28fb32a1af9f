// A private network and mount namespace for end-to-end runs: the shipped
// binary talks to "the Internet", which is a stand-in on loopback.
#ifndef TESTING_NETNS_H_
#define TESTING_NETNS_H_

#include <string>
#include <utility>
#include <vector>

#include "brivel/error.h"

namespace testing_support {

using brivel::Error;

// Moves the calling process (which must still be single-threaded) into new
// network and mount namespaces, with mounts private to it, and brings the
// loopback interface up. As root it uses the namespaces directly; otherwise
// it first enters a user namespace mapping the caller to root. Returns an
// error when the kernel refuses.
std::expected<void, Error> EnterPrivateNetwork();

// Bind-mounts `source` over `target` (both existing files, or both
// directories) inside the private mount namespace. The host's is untouched.
std::expected<void, Error> BindFile(const std::string& source,
                                    const std::string& target);

// Undoes the most recent bind over `target`; detaches it lazily if it is
// still in use.
std::expected<void, Error> Unbind(const std::string& target);

// The hosts file that MapNames binds over.
inline constexpr char kHostsFile[] = "/etc/hosts";

// Makes each host name resolve to its address (a loopback address such as
// 127.0.0.2): writes a hosts file into `dir` and binds it over /etc/hosts.
std::expected<void, Error> MapNames(
    const std::string& dir,
    const std::vector<std::pair<std::string, std::string>>& name_to_address);

// Runs ip(8) (from /usr/sbin, /sbin or /bin) with the white-space separated
// words of `args`, e.g. "addr add 192.0.2.1/24 dev wan0", in the calling
// process's namespaces, and waits for it to end. Fails, with its standard
// error, when it does not exit with status 0. Starts no thread.
std::expected<void, Error> RunIp(const std::string& args);

// Makes the interface `name` (at most 13 bytes) in the calling process's
// network namespace: one end of a pair of virtual Ethernet devices, whose
// other end is `name` + "-p", both up, with no address but the IPv6
// link-local ones the kernel gives them. Through RunIp.
std::expected<void, Error> AddInterface(const std::string& name);

// The system trust store directory: the bundle "ca-certificates.crt" and the
// certificates under their hashed names (libcurl's default CA path).
inline constexpr char kSystemCaDir[] = "/etc/ssl/certs";

}  // namespace testing_support

#endif  // TESTING_NETNS_H_
