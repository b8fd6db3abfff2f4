---@meta
-- The script API's classes as roomshell binds them: written by
-- `roomshell-release stubs` from the bindings, not by hand.

nimbra = {}
nimbra.client = {}
nimbra.host = {}

---@class nimbra.client.NetManager
---@field ConnectTimeOut integer static property
---@field DebugPrint boolean static property
---@field ReadTimeOut integer static property
---@field TIMEOUT_TIME integer static property
---@field UseValidateHandshake boolean static property
---@field VERSION integer static property
---@field Version integer static property
---@field WriteTimeOut integer static property
---@field debug_print boolean static property
nimbra.client.NetManager = {}

---@param arg1 integer
---@return nimbra.client.NimbraClient|nil
function nimbra.client.NetManager.getNetClient(arg1) end

function nimbra.client.NetManager.killAllConnection() end

---@param arg1 integer
function nimbra.client.NetManager.killConnection(arg1) end

function nimbra.client.NetManager.processEvents() end

---@class nimbra.client.NimbraClient
nimbra.client.NimbraClient = {}

---@class nimbra.host.LuaNetClient
---@field AveragePingTime integer read-only property
---@field IsConnected boolean read-only property
---@field Session string property
nimbra.host.LuaNetClient = {}

function nimbra.host.LuaNetClient:ClearResponse() end

function nimbra.host.LuaNetClient:Connect() end

function nimbra.host.LuaNetClient:Destroy() end

---@param arg1 string
---@param arg2 string
---@param arg3 table|nil
---@return nimbra.host.LuaNetClient
---@overload fun(arg1: string, arg2: string, arg3: table|nil, arg4: integer): nimbra.host.LuaNetClient
function nimbra.host.LuaNetClient.New(arg1, arg2, arg3) end

---@param arg1 string
---@param arg2 string|nil
---@param arg3 function|nil
---@overload fun(self: nimbra.host.LuaNetClient, arg1: string, arg2: string|nil)
---@overload fun(self: nimbra.host.LuaNetClient, arg1: string)
function nimbra.host.LuaNetClient:Send(arg1, arg2, arg3) end

---@param arg1 function|nil
function nimbra.host.LuaNetClient:SetCallBackListener(arg1) end

---@param arg1 function|nil
function nimbra.host.LuaNetClient:SetNetConnectListener(arg1) end

---@param arg1 function|nil
function nimbra.host.LuaNetClient:SetNetEventListener(arg1) end

---@class nimbra.host.ResourcesManager
---@field OS_Dir string static property
nimbra.host.ResourcesManager = {}

function nimbra.host.ResourcesManager.DestroyAll() end

---@param arg1 string
---@param arg2 string
---@return any
---@overload fun(arg1: string): any
function nimbra.host.ResourcesManager.LoadObject(arg1, arg2) end

---@param arg1 string
---@param arg2 string
---@param arg3 string|nil
---@return any
function nimbra.host.ResourcesManager.LoadObjectByGroup(arg1, arg2, arg3) end

---@param arg1 string
function nimbra.host.ResourcesManager.ReadAssetConfig(arg1) end

---@param arg1 string
function nimbra.host.ResourcesManager.UnLoad(arg1) end

---@param arg1 string|nil
function nimbra.host.ResourcesManager.UnLoadGroup(arg1) end
