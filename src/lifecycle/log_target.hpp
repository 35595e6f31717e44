// The lifecycle's log lines share one target, whichever of its files writes them.
#pragma once

#include <source_location>

#include "log.hpp"

// The site is a static inside the block, so each place that logs builds its own once and keeps its
// own source location. The fields and the format arguments are evaluated only when the level is
// enabled, so they must not do work the program relies on.
#define VLX_LIFECYCLE_LOG(level, fields_expr, ...)                                                             \
  do {                                                                                                        \
    static const ::vlx::log::Site vlx_log_site_{"vlx_desktop_lib::lifecycle", ::std::source_location::current()}; \
    if (vlx_log_site_.enabled(level)) ::vlx::log::emit(vlx_log_site_, level, fields_expr, __VA_ARGS__);        \
  } while (false)

#define LC_INFO(fields_expr, ...) VLX_LIFECYCLE_LOG(::vlx::log::Level::Info, fields_expr, __VA_ARGS__)
#define LC_WARN(fields_expr, ...) VLX_LIFECYCLE_LOG(::vlx::log::Level::Warn, fields_expr, __VA_ARGS__)
#define LC_ERROR(fields_expr, ...) VLX_LIFECYCLE_LOG(::vlx::log::Level::Error, fields_expr, __VA_ARGS__)
