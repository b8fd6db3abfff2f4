---@meta
-- The script API's classes as roomshell binds them: written by
-- `roomshell-release stubs` from the bindings, not by hand.

---@class AvatarPicker
AvatarPicker = {}

---@param arg1 function|nil
function AvatarPicker.Pick(arg1) end

---@class GameApplication : engine.Component
---@field GameInfo string property
---@field HideSdk boolean static property
---@field Instance GameApplication|nil static, read-only
---@field MusicValue integer property
---@field SoundValue integer property
---@field StopMusic integer property
---@field accountTest boolean property
---@field buildApp boolean property
---@field musicSource engine.AudioSource|nil property
---@field printLog boolean property
---@field voiceSource engine.AudioSource|nil property
GameApplication = {}

---@param arg1 string
---@param arg2 string
function GameApplication:AddBuglyUserValue(arg1, arg2) end

---@param arg1 string
function GameApplication:CopyToClipboard(arg1) end

---@return integer
function GameApplication:GetBatteryLevel() end

---@return string
function GameApplication:GetRoomID() end

---@param arg1 string
function GameApplication:InitBaiduMap(arg1) end

---@param arg1 string
---@param arg2 string
function GameApplication:InitBugly(arg1, arg2) end

---@param arg1 string
---@param arg2 string
---@overload fun(self: GameApplication, arg1: string)
function GameApplication:PlayMuisc(arg1, arg2) end

---@param arg1 string
---@param arg2 string
---@overload fun(self: GameApplication, arg1: string)
function GameApplication:PlaySound(arg1, arg2) end

---@param arg1 engine.AudioClip|nil
function GameApplication:PlayVoice(arg1) end

function GameApplication:RestartGame() end

---@param arg1 string
function GameApplication:SetBuglyUserID(arg1) end

---@param arg1 integer
---@param arg2 string
---@param arg3 function|nil
function GameApplication:ShareLink(arg1, arg2, arg3) end

---@param arg1 table|nil
function GameApplication:UnExtendLua(arg1) end

---@param arg1 function|nil
function GameApplication:WXLogin(arg1) end

---@class Hotupdate
---@field AssetName string property
---@field Done boolean property
---@field HideDetail boolean property
---@field Progress number property
---@field TextTip string property
Hotupdate = {}

---@param arg1 string
---@return Version|nil
function Hotupdate.GetLocalVersion(arg1) end

function Hotupdate:LoadAsset() end

---@param arg1 string
---@param arg2 string
---@param arg3 string
---@return Hotupdate
---@overload fun(arg1: string, arg2: Version, arg3: Version): Hotupdate
function Hotupdate.New(arg1, arg2, arg3) end

---@param arg1 (fun(arg1: string, arg2: (fun())|nil))|nil
function Hotupdate:SetTipCallback(arg1) end

---@class ImageCache
ImageCache = {}

---@param arg1 string|nil
---@param arg2 engine.Texture2D|nil
---@overload fun(arg1: string|nil, arg2: engine.Texture)
function ImageCache.Save(arg1, arg2) end

---@param arg1 string|nil
---@return engine.Texture2D|nil
function ImageCache.TryLoad(arg1) end

---@class LuaWWW
---@field bytes string|nil read-only property
---@field error string|nil read-only property
---@field isDone boolean read-only property
---@field progress number read-only property
---@field text string|nil read-only property
---@field texture engine.Texture|nil read-only property
LuaWWW = {}

function LuaWWW:Dispose() end

---@param arg1 string
---@return LuaWWW
function LuaWWW.New(arg1) end

---@class QRCodePicture
QRCodePicture = {}

---@param arg1 engine.Texture2D
---@param arg2 engine.Texture2D
---@param arg3 integer
---@param arg4 integer
---@param arg5 string
---@overload fun(arg1: engine.Texture, arg2: engine.Texture2D, arg3: integer, arg4: integer, arg5: string)
---@overload fun(arg1: engine.Texture2D, arg2: engine.Texture, arg3: integer, arg4: integer, arg5: string)
---@overload fun(arg1: engine.Texture, arg2: engine.Texture, arg3: integer, arg4: integer, arg5: string)
function QRCodePicture.CombanitePicture(arg1, arg2, arg3, arg4, arg5) end

---@param arg1 string
---@param arg2 integer
---@param arg3 integer
---@return engine.Texture2D|nil
function QRCodePicture.GenerateQRcode(arg1, arg2, arg3) end

---@param arg1 string
---@param arg2 string
---@param arg3 string
---@param arg4 function|nil
---@param arg5 boolean
function QRCodePicture.Take(arg1, arg2, arg3, arg4, arg5) end

---@class TakeScreenShot
TakeScreenShot = {}

---@param arg1 function|nil
function TakeScreenShot.Take(arg1) end

---@class VelAnimationCurve
---@field animationCurve engine.AnimationCurve|nil property
VelAnimationCurve = {}

---@return VelAnimationCurve
function VelAnimationCurve.New() end

---@class Version
---@field DEFUALT Version|nil static, read-only
---@field max_version integer property
---@field min_version integer property
---@field pack_version integer property
Version = {}

---@param arg1 Version
---@return boolean
function Version:ContainAll(arg1) end

---@param arg1 Version
function Version:FillData(arg1) end

---@param arg1 string|nil
---@return Version
function Version.New(arg1) end

---@param arg1 string|nil
---@param arg2 integer
---@return integer
function Version.ReadVersion(arg1, arg2) end

---@param arg1 string|nil
---@return integer[]|nil
function Version.ReadVersionArray(arg1) end

---@return string
function Version:ToString() end

---@class Voice
---@field VoiceDownload string|nil static property
---@field VoiceUpload string|nil static property
Voice = {}

function Voice.BeginRecord() end

function Voice.CrealRecord() end

---@param arg1 string
---@param arg2 function|nil
function Voice.DownLoad(arg1, arg2) end

---@param arg1 string
---@param arg2 string
---@param arg3 function|nil
---@return boolean
function Voice.EndRecord(arg1, arg2, arg3) end
