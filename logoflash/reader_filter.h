// The image reader's system-call filter (reader_filter.cpp), which the child installs once it
// has given up root.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "the system-call filter knows x86-64 and AArch64 only"
#endif

// The filter's program: the calls that the reader needs on its descriptors (reader.h), the
// logo's room taking at most `room_size` bytes on confined_logo_fd.
std::vector<sock_filter> system_call_filter(size_t room_size);

// Lets this process make only the calls of system_call_filter. False when the filter is not in;
// errno EINVAL when the kernel has no seccomp filters.
bool filter_system_calls(size_t room_size);
