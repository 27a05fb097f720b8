// The process-wide classes.
//
// The exception class and the four types are created once per process, on
// the first module execution, and live until the process ends; every module
// object receives the same ones.  Hence the module refuses to load in a
// second interpreter: its objects would reach the first one's classes.
#pragma once

#include <Python.h>

namespace quorvel {

// Type specs, each defined beside its class.
extern PyType_Spec atomic_metrics_spec;
extern PyType_Spec native_worker_pool_spec;
extern PyType_Spec fast_channel_spec;
extern PyType_Spec raw_async_wait_group_spec;

// Borrowed; valid whenever an instance of this module exists.
PyObject* thread_pool_closed_error() noexcept;
PyTypeObject* atomic_metrics_type() noexcept;

}  // namespace quorvel
