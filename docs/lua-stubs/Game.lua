---@meta
-- The script API's classes as roomshell binds them: written by
-- `roomshell-release stubs` from the bindings, not by hand.

Game = {}

---@class Game.Utils
Game.Utils = {}

---@param arg1 integer
function Game.Utils.ClearLocalFile(arg1) end

---@param arg1 engine.Prefab|nil
---@return engine.GameObject|nil
function Game.Utils.CopyPrefab(arg1) end

---@param arg1 string
---@param arg2 string
---@param arg3 function|nil
function Game.Utils.DownloadFile(arg1, arg2, arg3) end

---@param arg1 integer
---@return string
function Game.Utils.GetTime(arg1) end

---@param arg1 ui.EventContext
---@return boolean
function Game.Utils.IsDoubleClick(arg1) end

---@return boolean
function Game.Utils.IsGPSEnable() end

---@param arg1 string
---@return string|nil
function Game.Utils.LoadLocalFile(arg1) end

---@param arg1 function|nil
function Game.Utils.LocalAddress(arg1) end

---@param arg1 string
---@param arg2 string
function Game.Utils.SaveLocalFile(arg1, arg2) end

---@param arg1 string
---@param arg2 engine.Texture2D
---@param arg3 integer
---@param arg4 integer
---@return engine.Texture2D|nil
---@overload fun(arg1: string, arg2: engine.Texture, arg3: integer, arg4: integer): engine.Texture2D|nil
function Game.Utils.SaveScaledPicture(arg1, arg2, arg3, arg4) end

---@param arg1 ui.Element|nil
---@param arg2 string
function Game.Utils.SetNativeObject(arg1, arg2) end
