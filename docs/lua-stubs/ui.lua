---@meta
-- The script API's classes as roomshell binds them: written by
-- `roomshell-release stubs` from the bindings, not by hand.

ui = {}

---@class ui.Button : ui.Component
---@field title string property
ui.Button = {}

---@param arg1 function|nil
function ui.Button:AddClick(arg1) end

function ui.Button:ClearClick() end

function ui.Button:FireClick() end

---@param arg1 function|nil
function ui.Button:SetClick(arg1) end

---@class ui.Component : ui.Element
---@field numChildren integer read-only property
ui.Component = {}

---@param arg1 ui.Element
function ui.Component:AddChild(arg1) end

---@param arg1 ui.Element
---@param arg2 integer
function ui.Component:AddChildAt(arg1, arg2) end

---@param arg1 string
---@return ui.Element|nil
function ui.Component:GetChild(arg1) end

---@param arg1 integer
---@return ui.Element|nil
function ui.Component:GetChildAt(arg1) end

---@param arg1 string
---@return ui.Controller|nil
function ui.Component:GetController(arg1) end

---@param arg1 ui.Element
---@param arg2 boolean
---@overload fun(self: ui.Component, arg1: ui.Element)
function ui.Component:RemoveChild(arg1, arg2) end

function ui.Component:RemoveChildren() end

---@class ui.Controller
---@field name string read-only property
---@field pageCount integer read-only property
---@field previousIndex integer read-only property
---@field selectedIndex integer property
ui.Controller = {}

function ui.Controller:ClearChanged() end

---@param arg1 integer
---@return string
function ui.Controller:GetPageName(arg1) end

---@param arg1 ui.Controller|nil
---@param arg2 function|nil
function ui.Controller.SetChanged(arg1, arg2) end

---@class ui.Element
---@field height number read-only property
---@field isDisposed boolean read-only property
---@field name string property
---@field parent ui.Component|nil read-only property
---@field resourceURL string read-only property
---@field visible boolean property
---@field width number read-only property
---@field x number read-only property
---@field y number read-only property
ui.Element = {}

function ui.Element:Dispose() end

---@return boolean
function ui.Element:IsShownOnScreen() end

function ui.Element:MakeFullScreen() end

function ui.Element:RemoveFromParent() end

---@param arg1 number
---@param arg2 number
function ui.Element:SetSize(arg1, arg2) end

---@param arg1 number
---@param arg2 number
function ui.Element:SetXY(arg1, arg2) end

---@return ui.Button|nil
function ui.Element:asButton() end

---@return ui.Component|nil
function ui.Element:asCom() end

---@return ui.List|nil
function ui.Element:asList() end

---@return ui.Slider|nil
function ui.Element:asSlider() end

---@return ui.TextField|nil
function ui.Element:asTextField() end

---@class ui.EventContext
---@field isDoubleClick boolean read-only property
ui.EventContext = {}

---@class ui.List : ui.Component
---@field contentHeight number read-only property
---@field defaultItem string property
---@field scrollOffset number property
ui.List = {}

---@return ui.Element|nil
---@overload fun(self: ui.List, arg1: string): ui.Element|nil
function ui.List:AddItemFromPool() end

---@param arg1 ui.Element
function ui.List:RemoveChildToPool(arg1) end

function ui.List:RemoveChildrenToPool() end

---@class ui.Package
ui.Package = {}

---@param arg1 string
---@return string|nil
function ui.Package.AddPackage(arg1) end

---@param arg1 string
---@param arg2 string
---@return ui.Element|nil
function ui.Package.CreateObject(arg1, arg2) end

---@param arg1 string
---@return ui.Element|nil
function ui.Package.CreateObjectFromURL(arg1) end

---@param arg1 string
function ui.Package.RemovePackage(arg1) end

---@class ui.Root : ui.Component
---@field Instance ui.Root|nil static, read-only
ui.Root = {}

---@class ui.Slider : ui.Component
---@field max number read-only property
---@field min number read-only property
---@field value number property
ui.Slider = {}

---@param arg1 function|nil
function ui.Slider:AddChanged(arg1) end

function ui.Slider:ClearChanged() end

---@param arg1 function|nil
function ui.Slider:SetChanged(arg1) end

---@param arg1 number
---@param arg2 number
function ui.Slider:SetRange(arg1, arg2) end

---@class ui.TextField : ui.Element
---@field text string property
ui.TextField = {}

---@param arg1 function|nil
function ui.TextField:AddChanged(arg1) end

function ui.TextField:ClearChanged() end

---@param arg1 function|nil
function ui.TextField:SetChanged(arg1) end
