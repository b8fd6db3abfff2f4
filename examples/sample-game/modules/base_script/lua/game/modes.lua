-- Game modes that ship as extension modules ("extend/<name>") and are
-- prepared only when a player picks one: Hotupdate downloads and verifies
-- the module with progress, then its Lua module "<name>.mode" runs.
local log = require("game.log")
local screens = require("game.screens")

local modes = {}

local MAX_TRIES = 3

local loading = nil  -- the mode being prepared: {updater, ...}

local function moduleName(path)
  return (path:match("^extend/(.+)$") or path):gsub("/", ".") .. ".mode"
end

local function run(app, job)
  nimbra.host.ResourcesManager.ReadAssetConfig(job.path)
  local ok, mode = pcall(require, moduleName(job.path))
  if not ok or type(mode) ~= "table" or type(mode.start) ~= "function" then
    log.error("mode %s cannot start: %s", job.path, tostring(mode))
    screens.message(job.title .. "无法启动")
    job.finished(false)
    return
  end
  app.stats.modes[#app.stats.modes + 1] = job.path
  app.did("played " .. job.title .. " (" .. job.path .. ")")
  log.info("mode %s starts", job.path)
  mode.start({
    app = app,
    conn = app.conn,
    log = log,
    screens = screens,
    path = job.path,
    back = function()
      log.info("mode %s ends", job.path)
      app.backToRoom()
    end,
  })
  job.finished(true)
end

-- Prepares the module at `path` (shown to the player as `title`) and starts
-- its mode; progress(value 0..1) while it loads, finished(ok) at the end.
function modes.open(app, path, title, progress, finished)
  if loading then return end
  local have = Hotupdate.GetLocalVersion(path)
  local updater = Hotupdate.New(path, have and have:ToString() or "0.0.0", "0.0.0")
  updater.AssetName = title
  local job = { path = path, title = title, updater = updater, tries = 1, shown = -1,
                progress = progress, finished = finished }
  updater:SetTipCallback(function(text, retry)
    log.warn("loading %s failed: %s", path, text)
    local reason = tostring(text):gsub("。$", "")
    if job.tries >= MAX_TRIES then
      loading = nil
      screens.message(title .. "加载失败：" .. reason .. "。")
      finished(false)
      return
    end
    job.tries = job.tries + 1
    screens.message(title .. "加载失败：" .. reason .. "。点击确定重试。", function()
      log.info("loading %s again (try %d)", path, job.tries)
      retry()
    end)
  end)
  log.info("loading %s%s", path, have and " (already here)" or "")
  loading = job
  updater:LoadAsset()
end

-- Progress and completion of the mode being prepared, every frame.
function modes.update(app)
  local job = loading
  if not job then return end
  local percent = math.floor(job.updater.Progress * 100 + 0.5)
  if percent ~= job.shown then
    job.shown = percent
    log.info("loading %s: %d%%", job.path, percent)
    job.progress(job.updater.Progress)
  end
  if job.updater.Done then
    loading = nil
    run(app, job)
  end
end

-- Whether a mode's module is being prepared (retries included).
function modes.loading()
  return loading ~= nil
end

function modes.reset()
  loading = nil
end

return modes
