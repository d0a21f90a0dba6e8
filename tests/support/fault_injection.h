#pragma once
// Faults and guards that no real test disk gives, made by the kernel's
// system-call filter for this process only. They cannot be undone: call
// them in a forked child (`ForkedChild`). False when the kernel refuses.
namespace pelko_test {

// From now on every fsync(2) of a folder fails with EIO (as a failing
// disk's would), while files flush as usual.
bool fail_folder_flushes();

// From now on nothing can be removed (unlink, unlinkat, rmdir fail with
// EPERM): for cases where a fault would delete what is not the test's.
bool forbid_removals();

}  // namespace pelko_test
