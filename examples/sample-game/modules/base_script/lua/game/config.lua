-- The game's settings, from the "game" section of the release configuration
-- that the shell publishes as GameApplication.GameInfo:
--   {"game": {"room_server": "HOST:PORT", "game_id": "...",
--             "default_room": "...", "validate": true,
--             "share_picture_url": "...",
--             "silence_seconds": 1,
--             "autoplay": {...}}}
-- silence_seconds, when given, is how long the room server may stay
-- silent before the connection counts as lost (the shell's default is 10);
-- the game then pings every second, so that a live link is never silent
-- that long.
local cjson = require("cjson.safe")
local build = require("game.build_info")

local config = {}

-- The settings, or nil and the reason they cannot be used.
function config.load()
  local text = GameApplication.Instance.GameInfo
  local info = cjson.decode(text or "")
  if type(info) ~= "table" then
    return nil, "the release configuration is not a JSON object"
  end
  local game = info.game
  if type(game) ~= "table" then
    return nil, "the release configuration has no game section"
  end
  local server = game.room_server
  if type(server) ~= "string" or not server:match("^[%w%.%-]+:%d+$") then
    return nil, "the release configuration names no room server (HOST:PORT)"
  end
  local silence = type(game.silence_seconds) == "number" and game.silence_seconds or nil
  local settings = {
    room_server = server,
    game_id = type(game.game_id) == "string" and game.game_id or "sample",
    default_room = tostring(game.default_room or "1001"),
    autoplay = type(game.autoplay) == "table" and game.autoplay or nil,
    -- The room server checks each connection first unless told otherwise.
    validate = game.validate ~= false,
    share_picture_url = type(game.share_picture_url) == "string" and game.share_picture_url or nil,
    silence_seconds = silence and silence >= 1 and math.floor(silence) or nil,
    build = build,
  }
  return settings
end

return config
