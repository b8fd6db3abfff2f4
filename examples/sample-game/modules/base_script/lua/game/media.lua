-- Voice messages and pictures: a recorded message goes to the voice
-- service and its file name to the table through the chat ("voice:<name>");
-- the others download and play it. Screenshots and the QR share picture are
-- stored in the persistent data folder for sharing.
local clock = require("game.clock")
local log = require("game.log")

local media = {}

media.VOICE_PREFIX = "voice:"
local DOWNLOAD_LIMIT = 15  -- seconds; a failed download calls nothing back

-- Records for `seconds`, then uploads; done(name) with the message's file
-- name, or done(nil) when nothing was sent.
function media.recordVoice(app, seconds, done)
  if not Voice.VoiceUpload then
    log.warn("no voice service in the release configuration")
    done(nil)
    return
  end
  log.info("recording a voice message (%.1f s)", seconds)
  Voice.BeginRecord()
  clock.after(seconds, function()
    local sent = Voice.EndRecord(app.roomId, app.user, function(name)
      log.info("voice message uploaded as %s", name)
      done(name)
    end)
    if not sent then
      log.warn("voice message too short; nothing sent")
      done(nil)
    end
  end)
end

-- Downloads the message `name` (from `user`) and plays it on the voice
-- source; done(seconds) once it plays, done(nil) when it did not come.
function media.playVoice(app, user, name, done)
  local finished = false
  local limit = clock.after(DOWNLOAD_LIMIT, function()
    if finished then return end
    finished = true
    log.warn("voice message %s from %s did not arrive", name, user)
    done(nil)
  end)
  Voice.DownLoad(name, function(clip)
    if finished then return end
    finished = true
    clock.cancel(limit)
    GameApplication.Instance:PlayVoice(clip)
    log.info("playing voice message from %s: %.1f s, %d samples", user, clip.length, clip.samples)
    done(clip.length)
  end)
end

-- The screen as screenshot.jpg and screenshot_thumb.jpg; done(ok).
function media.screenshot(done)
  if not (TakeScreenShot and TakeScreenShot.Take) then
    log.warn("screenshots are not available in this shell")
    done(false)
    return
  end
  TakeScreenShot.Take(function()
    log.info("screenshot saved: %s/screenshot.jpg", engine.Application.persistentDataPath)
    done(true)
  end)
end

-- The player's share picture from the share service (qrcode<uid>.jpg), then
-- an invitation composed locally from it and a QR code of the room link;
-- done(ok).
function media.sharePicture(app, done)
  local service = app.config.share_picture_url
  if not (QRCodePicture and QRCodePicture.Take) then
    log.warn("share pictures are not available in this shell")
    done(false)
    return
  end
  if not service then
    log.warn("no share picture service in the release configuration")
    done(false)
    return
  end
  QRCodePicture.Take(service, app.user, app.user, function(result)
    if result ~= 1 then
      log.warn("share picture could not be fetched")
      done(false)
      return
    end
    log.info("share picture saved: %s/qrcode%s.jpg", engine.Application.persistentDataPath, app.user)
    local poster = LuaWWW.New(service)
    local function compose()
      if not poster.isDone then
        clock.after(0.1, compose)
        return
      end
      local background = poster.texture
      poster:Dispose()
      if not background then
        log.warn("share picture background could not be read")
        done(false)
        return
      end
      local code = QRCodePicture.GenerateQRcode("room://" .. app.roomId .. "?from=" .. app.user, 96, 96)
      local file = "invite_" .. app.user .. ".jpg"
      QRCodePicture.CombanitePicture(background, code, 8, 8, file)
      log.info("invitation saved: %s/%s", engine.Application.persistentDataPath, file)
      done(true)
    end
    compose()
  end, false)
end

return media
