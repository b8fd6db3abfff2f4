---@meta
-- The script API's classes as roomshell binds them: written by
-- `roomshell-release stubs` from the bindings, not by hand.

engine = {}

---@class engine.AnimationCurve
---@field length integer read-only property
engine.AnimationCurve = {}

---@param arg1 number
---@param arg2 number
---@return integer
---@overload fun(self: engine.AnimationCurve, arg1: number, arg2: number, arg3: number, arg4: number): integer
function engine.AnimationCurve:AddKey(arg1, arg2) end

---@param arg1 number
---@return number
function engine.AnimationCurve:Evaluate(arg1) end

---@param arg1 integer
---@return number
---@return number
---@return number
---@return number
function engine.AnimationCurve:GetKey(arg1) end

---@return engine.AnimationCurve
function engine.AnimationCurve.New() end

---@class engine.Application
---@field persistentDataPath string static, read-only
engine.Application = {}

function engine.Application.Quit() end

---@class engine.AudioClip
---@field channels integer read-only property
---@field frequency integer read-only property
---@field length number read-only property
---@field name string property
---@field samples integer read-only property
engine.AudioClip = {}

---@param arg1 string
---@param arg2 integer
---@param arg3 integer
---@param arg4 integer
---@return engine.AudioClip|nil
function engine.AudioClip.Create(arg1, arg2, arg3, arg4) end

---@class engine.AudioSource : engine.Component
---@field clip engine.AudioClip|nil property
---@field isPaused boolean read-only property
---@field isPlaying boolean read-only property
---@field loop boolean property
---@field time number read-only property
---@field volume number property
engine.AudioSource = {}

function engine.AudioSource:Pause() end

function engine.AudioSource:Play() end

---@param arg1 engine.AudioClip|nil
---@param arg2 number
---@overload fun(self: engine.AudioSource, arg1: engine.AudioClip|nil)
function engine.AudioSource:PlayOneShot(arg1, arg2) end

function engine.AudioSource:Stop() end

function engine.AudioSource:UnPause() end

---@class engine.Component
---@field enabled boolean property
---@field gameObject engine.GameObject|nil read-only property
engine.Component = {}

---@class engine.Font
---@field name string read-only property
engine.Font = {}

---@class engine.GameObject
---@field name string property
engine.GameObject = {}

---@return engine.AudioSource|nil
function engine.GameObject:AddAudioSource() end

---@param arg1 string
---@return engine.GameObject|nil
function engine.GameObject.Create(arg1) end

function engine.GameObject:Destroy() end

---@param arg1 string
---@return engine.GameObject|nil
function engine.GameObject.Find(arg1) end

---@return engine.AudioSource|nil
function engine.GameObject:GetAudioSource() end

---@class engine.Log
engine.Log = {}

---@param arg1 string
function engine.Log.Error(arg1) end

---@param arg1 string
function engine.Log.Info(arg1) end

---@param arg1 string
function engine.Log.Warning(arg1) end

---@class engine.Prefab
---@field name string read-only property
engine.Prefab = {}

---@class engine.TextAsset
---@field bytes string read-only property
---@field name string read-only property
---@field text string read-only property
engine.TextAsset = {}

---@class engine.Texture
---@field height integer read-only property
---@field name string read-only property
---@field width integer read-only property
engine.Texture = {}

---@class engine.Texture2D
---@field height integer read-only property
---@field width integer read-only property
engine.Texture2D = {}

---@class engine.Time
---@field deltaTime number static, read-only
---@field frameCount integer static, read-only
---@field realtimeSinceStartup number static, read-only
---@field time number static, read-only
---@field timeScale number static property
---@field unscaledDeltaTime number static, read-only
---@field unscaledTime number static, read-only
engine.Time = {}
