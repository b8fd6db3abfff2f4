-- Screens built from the game's UI packages ("base/embed/ui/<Name>"), one
-- shown at a time, and a message box over it. Every screen change and
-- message is logged, since a headless run has no display.
local log = require("game.log")

local screens = {}

local PACKAGE_DIR = "base/embed/ui/"
local CLICK_SOUND = "base/embed/audio/click.wav"

local added = {}
local current, currentName
local dialog
local listeners = {}

-- Adds a UI package once; returns false (and logs) when it cannot be read.
function screens.addPackage(name, dir)
  if added[name] then return true end
  local ok, err = pcall(ui.Package.AddPackage, (dir or PACKAGE_DIR) .. name)
  if not ok then
    log.error("UI package %s cannot be loaded: %s", name, tostring(err))
    return false
  end
  added[name] = true
  return true
end

-- Who wants to hear about screens and messages (the autoplay player).
function screens.listen(fn)
  listeners[#listeners + 1] = fn
end

local function tell(kind, name)
  for _, fn in ipairs(listeners) do fn(kind, name) end
end

local function dispose(element)
  if element and not element.isDisposed then element:Dispose() end
end

-- Shows component "Main" of package `name` full screen in place of the
-- current screen; nil when the package is missing.
function screens.show(name, dir)
  if not screens.addPackage(name, dir) then return nil end
  dispose(dialog)
  dialog = nil
  dispose(current)
  current = ui.Package.CreateObject(name, "Main")
  if not current then
    log.error("UI package %s has no Main component", name)
    return nil
  end
  current:MakeFullScreen()
  ui.Root.Instance:AddChild(current)
  currentName = name
  log.info("screen: %s", name)
  tell("screen", name)
  return current
end

function screens.current()
  return current, currentName
end

function screens.child(name)
  if not current or current.isDisposed then return nil end
  return current:GetChild(name)
end

function screens.setText(name, text)
  local child = screens.child(name)
  if child then child:asTextField().text = text end
end

function screens.getText(name)
  local child = screens.child(name)
  return child and child:asTextField().text or ""
end

function screens.setPage(controller, index)
  if current and not current.isDisposed then
    local c = current:GetController(controller)
    if c then c.selectedIndex = index end
  end
end

-- A click handler that plays the click sound first. Handlers of a screen
-- go with the screen.
function screens.onClick(name, fn)
  local child = screens.child(name)
  if not child then
    log.error("screen %s has no button %s", tostring(currentName), name)
    return
  end
  child:asButton():SetClick(function()
    GameApplication.Instance:PlaySound(CLICK_SOUND)
    fn()
  end)
end

-- Clicks a button of the shown screen (or of the message box) as a finger
-- would; false when it is not there or not shown.
function screens.press(name)
  local holder = dialog or current
  if not holder or holder.isDisposed then return false end
  local child = holder:GetChild(name)
  if not child or not child:IsShownOnScreen() then return false end
  log.info("player presses %s", name)
  child:asButton():FireClick()
  return true
end

-- A message box over the current screen; `ok` runs when it is closed.
function screens.message(text, ok)
  if not screens.addPackage("Common") then return end
  dispose(dialog)
  dialog = ui.Package.CreateObject("Common", "Dialog")
  ui.Root.Instance:AddChild(dialog)
  dialog:SetXY(340, 210)
  dialog:GetChild("tex_msg"):asTextField().text = text
  log.info("message: %s", text)
  local box = dialog
  dialog:GetChild("btn_ok"):asButton():SetClick(function()
    if dialog == box then dialog = nil end
    dispose(box)
    if ok then ok() end
  end)
  tell("message", text)
end

function screens.hasMessage()
  return dialog ~= nil and not dialog.isDisposed
end

-- Everything goes: screens, the message box, the packages.
function screens.clear()
  dispose(dialog)
  dispose(current)
  dialog, current, currentName = nil, nil, nil
  for name in pairs(added) do ui.Package.RemovePackage(name) end
  added = {}
  listeners = {}
end

return screens
