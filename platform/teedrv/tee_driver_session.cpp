// SPDX-License-Identifier: BSD-2-Clause
// The TEE driver stand-in's sessions: the open, invoke, close and cancel
// ioctls, their parameters, and the trusted application behind them.
#include "tee_driver_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

using namespace teedrv;

namespace {

uint32_t g_next_session = 1;

Session *sessionOf(uint32_t context, uint32_t id) {
    for (Session &s : g_sessions) {
        if (s.live && s.id == id && s.context == context) {
            return &s;
        }
    }
    return nullptr;
}

// The buffer descriptor of an open or invoke, checked as the kernel does;
// returns the argument or nullptr with errno set in the record.
unsigned char *argument(TeeDrvRecord &r, void *ubuf, size_t fixed, int *rc) {
    if (!readable(ubuf, sizeof(tee_ioctl_buf_data))) {
        *rc = refuse(r, EFAULT, "buffer descriptor not readable");
        return nullptr;
    }
    tee_ioctl_buf_data buf;
    memcpy(&buf, ubuf, sizeof buf);
    if (buf.buf_len > TEE_MAX_ARG_SIZE || buf.buf_len < fixed) {
        *rc = refuse(r, EINVAL, "argument length outside the kernel's bounds");
        return nullptr;
    }
    unsigned char *a = static_cast<unsigned char *>(userPointer(buf.buf_ptr));
    if (!readable(a, static_cast<size_t>(buf.buf_len))) {
        *rc = refuse(r, EFAULT, "argument not readable");
        return nullptr;
    }
    uint32_t num_params = 0;
    // num_params is the last fixed field of both arguments.
    memcpy(&num_params, a + fixed - sizeof num_params, sizeof num_params);
    if (fixed + sizeof(tee_ioctl_param) * static_cast<uint64_t>(num_params) != buf.buf_len) {
        *rc = refuse(r, EINVAL, "num_params does not match the argument length");
        return nullptr;
    }
    return a;
}

struct Params {
    uint32_t types;
    TEEC_Parameter p[4];
};

// A memory reference: NULL (with the capability), or inside an object of
// this context. 0, or the errno with the problem written.
int memoryOf(TeeDrvRecord &r, uint32_t context, uint32_t i, const tee_ioctl_param &q, void **memory) {
    *memory = nullptr;
    if (q.c == TEE_MEMREF_NULL) {
        if ((g_caps & TEE_GEN_CAP_MEMREF_NULL) == 0u) {
            snprintf(r.problem, sizeof r.problem,
                     "parameter %u: NULL reference without TEE_GEN_CAP_MEMREF_NULL", i);
            return EINVAL;
        }
        return 0;
    }
    const Shm *s = shmOfId(context, q.c);
    if (s == nullptr) {
        snprintf(r.problem, sizeof r.problem, "parameter %u: shared memory %llu is not this context's", i,
                 static_cast<unsigned long long>(q.c));
        return EINVAL;
    }
    if (q.a + q.b < q.a || q.a + q.b > s->size) {
        snprintf(r.problem, sizeof r.problem,
                 "parameter %u: offset %llu + size %llu outside the object of %llu", i,
                 static_cast<unsigned long long>(q.a), static_cast<unsigned long long>(q.b),
                 static_cast<unsigned long long>(s->size));
        return EINVAL;
    }
    *memory = s->view + q.a;
    return 0;
}

// params_from_user: the parameters for the trusted application, or an
// errno (nonzero) for the ioctl; *beyond is set when a fifth or later one
// is used (the TEE refuses those).
// ip: the parameters as the caller's buffer holds them, read and written
// by copy (the buffer need not be aligned for them).
int decodeParams(TeeDrvRecord &r, uint32_t context, const unsigned char *ip, uint32_t n, Params &out,
                 bool *beyond) {
    memset(&out, 0, sizeof out);
    *beyond = false;
    r.num_params = n;
    for (uint32_t i = 0; i < n; ++i) {
        tee_ioctl_param q;
        memcpy(&q, ip + i * sizeof q, sizeof q);
        if (i < 4u) {
            r.attr[i] = q.attr;
            r.a[i] = q.a;
            r.b[i] = q.b;
            r.c[i] = q.c;
        }
        if ((q.attr & ~static_cast<uint64_t>(TEE_IOCTL_PARAM_ATTR_MASK)) != 0u) {
            snprintf(r.problem, sizeof r.problem, "parameter %u: attribute 0x%llx outside the mask", i,
                     static_cast<unsigned long long>(q.attr));
            return EINVAL;
        }
        const uint64_t type = q.attr & TEE_IOCTL_PARAM_ATTR_TYPE_MASK;
        void *memory = nullptr;
        switch (type) {
        case TEE_IOCTL_PARAM_ATTR_TYPE_NONE:
            continue;
        case TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_INPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_OUTPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_INOUT:
            if (i < 4u) {
                out.p[i].value.a = static_cast<uint32_t>(q.a);
                out.p[i].value.b = static_cast<uint32_t>(q.b);
            }
            break;
        case TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_INPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_OUTPUT:
        case TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_INOUT:
            if (const int bad = memoryOf(r, context, i, q, &memory)) {
                return bad;
            }
            if (i < 4u) {
                r.memory[i] = memory;
                out.p[i].tmpref.buffer = memory;
                out.p[i].tmpref.size = static_cast<size_t>(q.b);
            }
            break;
        default:
            snprintf(r.problem, sizeof r.problem, "parameter %u: unknown type %llu", i,
                     static_cast<unsigned long long>(type));
            return EINVAL;
        }
        if (i < 4u) {
            // The ioctl's types are the TEE Client API's numbers.
            out.types |= static_cast<uint32_t>(type) << (4u * i);
        } else {
            *beyond = true;
        }
    }
    return 0;
}

// params_to_user: output values and the sizes the trusted application
// reports, whatever they are.
void encodeParams(TeeDrvRecord &r, unsigned char *ip, uint32_t n, const Params &in) {
    for (uint32_t i = 0; i < n && i < 4u; ++i) {
        tee_ioctl_param q;
        memcpy(&q, ip + i * sizeof q, sizeof q);
        const uint64_t type = q.attr & TEE_IOCTL_PARAM_ATTR_TYPE_MASK;
        if (type == TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_OUTPUT || type == TEE_IOCTL_PARAM_ATTR_TYPE_VALUE_INOUT) {
            q.a = in.p[i].value.a;
            q.b = in.p[i].value.b;
            q.c = 0;
        } else if (type == TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_OUTPUT ||
                   type == TEE_IOCTL_PARAM_ATTR_TYPE_MEMREF_INOUT) {
            q.b = in.p[i].tmpref.size;
        }
        r.a_out[i] = q.a;
        r.b_out[i] = q.b;
        memcpy(ip + i * sizeof q, &q, sizeof q);
    }
}

// What the record keeps of an open's and an invoke's fixed part.
void noteArgument(TeeDrvRecord &r, const tee_ioctl_open_session_arg &a) {
    memcpy(r.uuid, a.uuid, sizeof r.uuid);
    r.login = a.clnt_login;
    r.cancel_id = a.cancel_id;
}
void noteArgument(TeeDrvRecord &r, const tee_ioctl_invoke_arg &a) {
    r.func = a.func;
    r.session = a.session;
    r.cancel_id = a.cancel_id;
}

// An open's or an invoke's argument as the driver took it in, beside its
// fixed part (which ends in the parameters, a flexible array).
struct Taken {
    unsigned char *at; // the caller's argument
    Params params;
    bool beyond; // a fifth or later parameter is used
    int bad;     // the errno the parameters are refused with, or 0
};

// The start of an open and an invoke: the caller's argument checked
// (argument), its fixed part copied in and noted, its parameters decoded.
// False when the argument is refused (refuse has answered it: -1, errno).
template <typename Arg> bool takeIn(TeeDrvRecord &r, uint32_t context, void *ubuf, Arg *arg, Taken &in) {
    int rc = 0;
    in.at = argument(r, ubuf, sizeof *arg, &rc);
    if (in.at == nullptr) {
        return false;
    }
    memcpy(arg, in.at, sizeof *arg);
    noteArgument(r, *arg);
    in.beyond = false;
    in.bad = decodeParams(r, context, in.at + sizeof *arg, arg->num_params, in.params, &in.beyond);
    return true;
}

// The ending of an open and an invoke, what the kernel copies back to the
// caller's argument: the parameters, then the result and its origin.
template <typename Arg>
int answer(TeeDrvRecord &r, const Taken &in, Arg &arg, uint32_t ret, uint32_t origin) {
    encodeParams(r, in.at + sizeof arg, arg.num_params, in.params);
    arg.ret = ret;
    arg.ret_origin = origin;
    r.ret = ret;
    r.ret_origin = origin;
    memcpy(in.at, &arg, sizeof arg);
    return 0;
}

} // namespace

namespace teedrv {

Session g_sessions[kMaxSessions];

void closeSession(Session &s) {
    if (!s.dead && s.ta != nullptr) {
        s.ta->close_session(s.ta_ctx);
    }
    s.live = false;
}

int openSessionIoctl(const Context &c, void *ubuf) {
    TeeDrvRecord &r = begin(TEE_DRV_OPEN_SESSION, c.id);
    tee_ioctl_open_session_arg arg;
    Taken in{};
    if (!takeIn(r, c.id, ubuf, &arg, in)) {
        return -1;
    }
    if (c.privileged) {
        return refuse(r, EINVAL, "the supplicant's device opens no session");
    }
    if (in.bad != 0) {
        return refuse(r, in.bad, r.problem);
    }
    if (arg.clnt_login >= TEE_IOCTL_LOGIN_REE_KERNEL_MIN &&
        arg.clnt_login <= TEE_IOCTL_LOGIN_REE_KERNEL_MAX) {
        return refuse(r, EPERM, "login reserved for the kernel");
    }
    const Failure *f = armedFailure(TEE_DRV_OPEN_SESSION, 0);
    if (f != nullptr && !f->tee_result) {
        return refuse(r, f->error, "failure injected");
    }
    uint32_t ret = kTeeSuccess;
    uint32_t origin = kOriginTrustedApp;
    Session *slot = nullptr;
    const TeeSimTa *ta = findTa(arg.uuid);
    if (f != nullptr) {
        ret = f->result;
        origin = f->origin != 0u ? f->origin : kOriginTee;
    } else if (in.beyond) {
        ret = kBadParameters;
        origin = kOriginTee;
    } else if (ta == nullptr) {
        ret = kItemNotFound;
        origin = kOriginTee;
    } else {
        slot = freeEntry(g_sessions);
        if (slot == nullptr) {
            return refuse(r, ENOMEM, "too many sessions");
        }
        void *ta_ctx = nullptr;
        ret = ta->open_session(in.params.types, in.params.p, &ta_ctx);
        if (ret == kTeeSuccess) {
            slot->live = true;
            slot->id = g_next_session++;
            slot->context = c.id;
            slot->ta = ta;
            slot->ta_ctx = ta_ctx;
            slot->dead = false;
            arg.session = slot->id;
            r.session = slot->id;
            ++g_balance.sessions_opened;
        }
    }
    return answer(r, in, arg, ret, origin);
}

int invokeIoctl(const Context &c, void *ubuf) {
    TeeDrvRecord &r = begin(TEE_DRV_INVOKE, c.id);
    ++g_balance.invokes;
    tee_ioctl_invoke_arg arg;
    Taken in{};
    if (!takeIn(r, c.id, ubuf, &arg, in)) {
        return -1;
    }
    if (in.bad != 0) {
        return refuse(r, in.bad, r.problem);
    }
    Session *s = sessionOf(c.id, arg.session);
    if (s == nullptr) {
        return refuse(r, EINVAL, "no such session in this context");
    }
    const Failure *f = armedFailure(TEE_DRV_INVOKE, arg.func);
    if (f != nullptr && !f->tee_result) {
        return refuse(r, f->error, "failure injected");
    }
    uint32_t ret = kTeeSuccess;
    uint32_t origin = kOriginTrustedApp;
    if (s->dead) {
        ret = kTargetDead;
        origin = kOriginTee;
    } else if (f != nullptr) {
        ret = f->result;
        origin = f->origin != 0u ? f->origin : kOriginTrustedApp;
        if (ret == kTargetDead) {
            s->dead = true;
            origin = f->origin != 0u ? f->origin : kOriginTee;
        }
    } else if (in.beyond) {
        ret = kBadParameters;
        origin = kOriginTee;
    } else {
        ret = s->ta->invoke_command(s->ta_ctx, arg.func, in.params.types, in.params.p);
    }
    return answer(r, in, arg, ret, origin);
}

int closeSessionIoctl(const Context &c, void *uarg) {
    TeeDrvRecord &r = begin(TEE_DRV_CLOSE_SESSION, c.id);
    tee_ioctl_close_session_arg arg;
    if (!argumentIn(r, uarg, &arg)) {
        return -1;
    }
    Session *s = sessionOf(c.id, arg.session);
    if (s == nullptr) {
        return refuse(r, EINVAL, "no such session in this context");
    }
    closeSession(*s);
    ++g_balance.sessions_closed;
    return 0;
}

int cancelIoctl(const Context &c, void *uarg) {
    TeeDrvRecord &r = begin(TEE_DRV_CANCEL, c.id);
    tee_ioctl_cancel_arg arg;
    if (!argumentIn(r, uarg, &arg)) {
        return -1;
    }
    // Every command has ended when its ioctl returns: nothing to cancel.
    return 0;
}
} // namespace teedrv
