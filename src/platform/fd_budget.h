#pragma once
// The process's descriptor budget. The soft limit is raised to the hard
// limit at start, and connections that outside clients open (forward
// clients, webhook senders) may only take descriptors below a reserve at the
// top of the limit: documents, the webview and new sessions keep room
// however many local clients a port has.
namespace pelko_lib::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit; a failure leaves it.
void raise_fd_limit();

// Gives a child just started the soft limit the program itself was started
// with: the raised one is ours alone, and a user's shell and what it runs
// keep the usual limit (programs that use select() or close every
// descriptor up to the limit rely on it). No-op when nothing was raised.
void restore_child_fd_limit(int pid);

// How many descriptors at the top of the soft limit are kept from clients:
// a quarter of the limit, at least 32 and at most 1024.
int fd_reserve();

// Whether `fd`, just accepted for a client, lies below the reserve.
// Descriptors are handed out lowest first, so a number inside the reserve
// means the rest of the budget is already taken.
bool client_fd_allowed(int fd);

}  // namespace pelko_lib::platform
