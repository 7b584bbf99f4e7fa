// SPDX-License-Identifier: BSD-2-Clause
// The library's USDT probes, provider "varnok": each one a nop in the code
// and an entry in the .note.stapsdt ELF note that names it, its arguments
// and where they are. Nothing runs until a tracer (bpftrace, perf,
// SystemTap) puts a uprobe on the nop. The build defines VARNOK_PROBES to
// 1 where <sys/sdt.h> was found (cmake/VarnokProbes.cmake); without it
// every probe is nothing at all.
//
// Every argument is a value the code holds anyway at the probe, or one
// load away: the note says where it is, and an untraced probe costs its nop
// (and that load). So no probe has a semaphore, whose test (a load, a
// compare and a branch) would cost more than the arguments it guards.
//
// The probes, their arguments in order (docs/tools.md, "Tracing a live
// stream"):
//   session_open   TEE result, return origin (0 when the context failed),
//                  1 when the UUID is the caller's (UnLockAVBufferEx)
//   session_close  none
//   stream_info    pipelineID, streamID, xcID, TEE result of command 259
//   debug_level    the level read from the file, 1 when command 265 took it
//   request_start  physical address, length
//   request_done   length, TEE result of command 258, return origin
//   unlock         0 UnLockAVBuffer or 1 UnLockAVBufferEx, TEE result of 254
#ifndef VARNOK_PROBES_H
#define VARNOK_PROBES_H

#if defined(VARNOK_PROBES) && VARNOK_PROBES
// Arguments in registers or as constants: the header's default lets the
// compiler name a global in place (ret_orig(%rip)), which bpftrace 0.17
// cannot read ("deref ident is not handled yet"). A register costs the
// one load that the memory operand saved. 32-bit ARM keeps the header's
// own choice.
#if (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)) && !defined(STAP_SDT_ARG_CONSTRAINT)
#define STAP_SDT_ARG_CONSTRAINT nr
#endif
#include <sys/sdt.h>
#define VARNOK_PROBE0(name) DTRACE_PROBE(varnok, name)
#define VARNOK_PROBE2(name, a, b) DTRACE_PROBE2(varnok, name, a, b)
#define VARNOK_PROBE3(name, a, b, c) DTRACE_PROBE3(varnok, name, a, b, c)
#define VARNOK_PROBE4(name, a, b, c, d) DTRACE_PROBE4(varnok, name, a, b, c, d)
#else
#define VARNOK_PROBE0(name) ((void)0)
#define VARNOK_PROBE2(name, a, b) ((void)(a), (void)(b))
#define VARNOK_PROBE3(name, a, b, c) ((void)(a), (void)(b), (void)(c))
#define VARNOK_PROBE4(name, a, b, c, d) ((void)(a), (void)(b), (void)(c), (void)(d))
#endif

#endif // VARNOK_PROBES_H
