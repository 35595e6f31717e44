// The upload engine's per-file and per-part code logs under the orchestration module's target, so that a log
// filter for the engine's run catches every record of its files and parts, whichever file wrote it.
#pragma once

#include <source_location>

#include "log.hpp"

namespace vlx::transport {

inline constexpr const char* kEngineLogTarget = "vlx_desktop_lib::transport::orchestrator";

}  // namespace vlx::transport

#define VLX_ENGINE_LOG(level, fields_expr, ...)                                                                   \
  do {                                                                                                            \
    static const ::vlx::log::Site vlx_engine_site_{::vlx::transport::kEngineLogTarget,                            \
                                                   ::std::source_location::current()};                            \
    if (vlx_engine_site_.enabled(level)) ::vlx::log::emit(vlx_engine_site_, level, fields_expr, __VA_ARGS__);     \
  } while (false)

#define VLX_ENGINE_INFO(fields_expr, ...) VLX_ENGINE_LOG(::vlx::log::Level::Info, fields_expr, __VA_ARGS__)
#define VLX_ENGINE_WARN(fields_expr, ...) VLX_ENGINE_LOG(::vlx::log::Level::Warn, fields_expr, __VA_ARGS__)
#define VLX_ENGINE_ERROR(fields_expr, ...) VLX_ENGINE_LOG(::vlx::log::Level::Error, fields_expr, __VA_ARGS__)
