#pragma once
// Faults of the disk that no real test disk shows, made by the kernel for
// this process only: from the call on, every fsync(2) of a folder fails
// with EIO (as a failing disk's would), while files flush as usual. It
// cannot be undone: call it in a forked child (`ForkedChild`). False when
// the kernel refuses the filter.
namespace pelko_test {

bool fail_folder_flushes();

}  // namespace pelko_test
