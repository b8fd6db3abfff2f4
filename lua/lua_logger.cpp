/*
 * Forwards each message unchanged to the engine log's matching level, keeping no state.
 */
#include "lua/lua_logger.h"

#include "engine/log.h"

namespace lua {

void Logger::Log(std::string_view text) { engine::Log::Info(text); }
void Logger::LogWarning(std::string_view text) { engine::Log::Warning(text); }
void Logger::LogError(std::string_view text) { engine::Log::Error(text); }

}  // namespace lua
