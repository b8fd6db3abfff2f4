-- The whole script API as one game program sees it. Every case calls its
-- members and checks what they return or what they do; a failed check names
-- the member. Cases run one after another from Update, a step per call; a
-- step that returns WAIT is called again on the next frame. The test reads
-- `covered`, `failures`, `finished` and `current`.
--
-- TestProbe (bound by the test) tells what happened outside Lua: the
-- simulated activity's calls, the preference store, files written, the
-- crash reporter and console the host made, and the addresses of the
-- loopback services.
local json = require('cjson')

covered = {}
failures = {}
finished = false
current = nil

local WAIT = {}
local cases = {}
local started = false

local function case(members, steps)
  cases[#cases + 1] = {members = members, steps = steps}
end

local function fail(member, what) error({member = member, what = what}, 0) end

local function check(ok, member, what)
  if not ok then fail(member, what) end
end

local function eq(actual, expected, member, what)
  if actual ~= expected then
    fail(member, (what or 'value') .. ': expected ' .. tostring(expected) .. ', got ' .. tostring(actual))
  end
end

local function near(actual, expected, member, what)
  check(type(actual) == 'number' and math.abs(actual - expected) < 1e-5, member,
        (what or 'value') .. ': expected ' .. tostring(expected) .. ', got ' .. tostring(actual))
end

local function raises(member, fragment, fn, ...)
  local ok, err = pcall(fn, ...)
  check(not ok, member, 'expected an error containing "' .. fragment .. '"')
  check(string.find(tostring(err), fragment, 1, true) ~= nil, member,
        'error "' .. tostring(err) .. '" lacks "' .. fragment .. '"')
end

-- A step that waits until pred(s) holds.
local function until_(pred)
  return function(s)
    if not pred(s) then return WAIT end
  end
end

-- A step that lets n frames pass.
local function frames(n)
  return function(s)
    s.frames = (s.frames or 0) + 1
    if s.frames <= n then return WAIT end
    s.frames = nil
  end
end

function Main()
  app = GameApplication.Instance
end

-- The test calls Begin once its services are up.
function Begin() started = true end

local index, step, state = 0, 1, {}

function Update()
  if not started or finished then return end
  while true do
    local c = cases[index]
    if c == nil or step > #c.steps then
      if c ~= nil and not c.failed then
        for _, m in ipairs(c.members) do covered[m] = true end
      end
      index, step, state = index + 1, 1, {}
      c = cases[index]
      if c == nil then
        finished = true
        current = nil
        return
      end
      current = table.concat(c.members, ', ')
    end
    local ok, result = pcall(c.steps[step], state)
    if not ok then
      local member = type(result) == 'table' and result.member or c.members[1] or current
      local what = type(result) == 'table' and result.what or tostring(result)
      failures[#failures + 1] = tostring(member) .. ': ' .. tostring(what)
      c.failed = true
      step = #c.steps + 1
    elseif result == WAIT then
      return
    else
      step = step + 1
    end
  end
end

-- ---- Version ---------------------------------------------------------------

case({'Version.New', 'Version.ToString', 'Version.max_version', 'Version.min_version',
      'Version.pack_version', 'Version.FillData', 'Version.ContainAll', 'Version.DEFUALT',
      'Version.ReadVersion', 'Version.ReadVersionArray'}, {
  function()
    local v = Version.New('2.10.7')
    eq(v:ToString(), '2.10.7', 'Version.ToString')
    eq(v.max_version, 2, 'Version.max_version')
    eq(v.min_version, 10, 'Version.min_version')
    eq(v.pack_version, 7, 'Version.pack_version')
    local bad = Version.New('two.one')
    eq(bad:ToString(), '0.0.0', 'Version.New', 'unparsable text')
    eq(bad.max_version, -1, 'Version.New', 'unparsable max_version')
    v.pack_version = 8
    eq(v:ToString(), '2.10.8', 'Version.pack_version', 'text after a write')
    v.max_version = 3
    v.min_version = 0
    eq(v:ToString(), '3.0.8', 'Version.min_version', 'text after writes')
    local other = Version.New('3.0.8')
    eq(v:ContainAll(other), false, 'Version.ContainAll', 'equal versions')
    other.min_version = 1
    eq(v:ContainAll(other), true, 'Version.ContainAll', 'one number differs')
    v:FillData(bad)
    eq(v:ToString(), '0.0.0', 'Version.FillData', 'text')
    eq(v.pack_version, -1, 'Version.FillData', 'pack_version')
    eq(Version.DEFUALT:ToString(), '1.0.0', 'Version.DEFUALT')
    check(rawequal(Version.DEFUALT, Version.DEFUALT), 'Version.DEFUALT', 'one object on every read')
    raises('Version.DEFUALT', 'read-only', function() Version.DEFUALT = Version.New('2.0.0') end)
    eq(Version.ReadVersion('4.5.6', 1), 5, 'Version.ReadVersion')
    eq(Version.ReadVersion('4.5', 2), -1, 'Version.ReadVersion', 'missing number')
    local parts = Version.ReadVersionArray('7.8.9')
    check(type(parts) == 'table', 'Version.ReadVersionArray', 'no table for 7.8.9')
    eq(table.concat(parts, ','), '7,8,9', 'Version.ReadVersionArray')
    eq(Version.ReadVersionArray('7.x.9'), nil, 'Version.ReadVersionArray', 'unparsable text')
  end,
})

-- ---- VelAnimationCurve -----------------------------------------------------

case({'VelAnimationCurve.New', 'VelAnimationCurve.animationCurve'}, {
  function()
    local asset = VelAnimationCurve.New()
    local curve = asset.animationCurve
    eq(curve.length, 2, 'VelAnimationCurve.New', 'keys of the default curve')
    local t, v, inT, outT = curve:GetKey(0)
    eq(table.concat({t, v, inT, outT}, ','), '0,0,0,1', 'VelAnimationCurve.New', 'first key')
    t, v, inT, outT = curve:GetKey(1)
    eq(table.concat({t, v, inT, outT}, ','), '1,1,1,0', 'VelAnimationCurve.New', 'second key')
    near(curve:Evaluate(1), 1, 'VelAnimationCurve.animationCurve', 'value at 1')
    local flat = engine.AnimationCurve.New()
    flat:AddKey(0, 5)
    flat:AddKey(2, 5)
    asset.animationCurve = flat
    eq(asset.animationCurve.length, 2, 'VelAnimationCurve.animationCurve', 'length after a write')
    near(asset.animationCurve:Evaluate(1), 5, 'VelAnimationCurve.animationCurve', 'written curve')
    -- Changes through the curve read from the asset stay in the asset.
    asset.animationCurve:AddKey(3, 9)
    eq(asset.animationCurve.length, 3, 'VelAnimationCurve.animationCurve', 'key added through it')
  end,
})

-- ---- GameApplication -------------------------------------------------------

case({'GameApplication.Instance', 'GameApplication.buildApp', 'GameApplication.HideSdk',
      'GameApplication.accountTest', 'GameApplication.GameInfo'}, {
  function()
    check(app ~= nil, 'GameApplication.Instance', 'nil at Main')
    eq(GameApplication.Instance.buildApp, true, 'GameApplication.buildApp')
    eq(GameApplication.HideSdk, false, 'GameApplication.HideSdk', 'initial value')
    GameApplication.HideSdk = true
    eq(GameApplication.HideSdk, true, 'GameApplication.HideSdk', 'read after a write')
    eq(TestProbe.HideSdk(), true, 'GameApplication.HideSdk', 'the host static')
    GameApplication.HideSdk = false
    eq(app.accountTest, false, 'GameApplication.accountTest', 'after awake')
    app.accountTest = true
    eq(TestProbe.AccountTest(), true, 'GameApplication.accountTest', 'the host field')
    app.accountTest = false
    app.GameInfo = '{"room":"778812"}'
    eq(app.GameInfo, '{"room":"778812"}', 'GameApplication.GameInfo')
    eq(TestProbe.GameInfo(), '{"room":"778812"}', 'GameApplication.GameInfo', 'the host value')
  end,
})

-- Whether the debug console's view is on the UI root.
local function consoleShown()
  local root = ui.Root.Instance
  for i = 0, root.numChildren - 1 do
    if root:GetChildAt(i).resourceURL == 'ui://DebugLog/Main' then return true end
  end
  return false
end

case({'GameApplication.printLog'}, {
  function()
    eq(consoleShown(), false, 'GameApplication.printLog', 'console shown while off')
    app.printLog = true
    eq(app.printLog, true, 'GameApplication.printLog')
  end,
  frames(1),
  function()
    eq(consoleShown(), true, 'GameApplication.printLog', 'console shown while on')
    print('a line for the console')
    app.printLog = false
  end,
  frames(1),
  function()
    eq(consoleShown(), false, 'GameApplication.printLog', 'console shown after switching off')
    -- On again for the restart at the end, which closes it.
    app.printLog = true
  end,
})

case({'GameApplication.musicSource', 'GameApplication.MusicValue', 'GameApplication.SoundValue',
      'GameApplication.PlayMuisc', 'GameApplication.StopMusic'}, {
  function()
    app.SoundValue = 80
    eq(app.SoundValue, 80, 'GameApplication.SoundValue')
    eq(TestProbe.Preference('sound'), 80, 'GameApplication.SoundValue', 'stored level')
    app.MusicValue = 60
    eq(app.MusicValue, 60, 'GameApplication.MusicValue')
    eq(TestProbe.Preference('music'), 60, 'GameApplication.MusicValue', 'stored level')
    near(app.musicSource.volume, 0.6, 'GameApplication.MusicValue', 'music volume')
    app:PlayMuisc('base/embed/sound/theme.wav')
    local clip = app.musicSource.clip
    check(clip ~= nil, 'GameApplication.PlayMuisc', 'no clip on the music source')
    eq(clip.samples, 8000, 'GameApplication.PlayMuisc', 'clip samples')
    app:PlayMuisc('lobby', 'base/embed/sound/click.wav')
    eq(app.musicSource.clip.samples, 400, 'GameApplication.PlayMuisc', 'clip of (group, path)')
    app:PlayMuisc('base/embed/sound/theme.wav')
  end,
  frames(1),
  function()
    eq(app.musicSource.isPlaying, true, 'GameApplication.musicSource', 'music plays')
    app.StopMusic = 2
    eq(app.StopMusic, 2, 'GameApplication.StopMusic')
  end,
  frames(1),
  function()
    eq(app.musicSource.isPaused, true, 'GameApplication.StopMusic', 'music paused while above 0')
    app.StopMusic = 0
  end,
  frames(1),
  function()
    eq(app.musicSource.isPaused, false, 'GameApplication.StopMusic', 'music resumed at 0')
    app.MusicValue = 0
  end,
})

case({'GameApplication.PlaySound'}, {
  function()
    local before = TestProbe.Logged('[PlaySound]')
    app:PlaySound('base/embed/sound/click.wav')
    app:PlaySound('lobby', 'base/embed/sound/click.wav')
    eq(TestProbe.Logged('[PlaySound]'), before, 'GameApplication.PlaySound', 'warnings for a clip that exists')
    app:PlaySound('lobby', 'base/embed/sound/missing.wav')
    eq(TestProbe.Logged('[PlaySound] 音效资源缺失/加载失败: lobby/base/embed/sound/missing.wav'), 1,
       'GameApplication.PlaySound', 'warning for a missing clip of (group, path)')
    app:PlaySound('base/embed/sound/gone.wav')
    eq(TestProbe.Logged('[PlaySound] 音效资源缺失/加载失败: base/embed/sound/gone.wav'), 1,
       'GameApplication.PlaySound', 'warning for a missing clip of (path)')
  end,
})

case({'GameApplication.CopyToClipboard', 'GameApplication.GetBatteryLevel', 'GameApplication.GetRoomID',
      'GameApplication.InitBugly', 'GameApplication.SetBuglyUserID', 'GameApplication.AddBuglyUserValue',
      'GameApplication.InitBaiduMap'}, {
  function()
    app:CopyToClipboard('房间 778812')
    eq(TestProbe.Clipboard(), '房间 778812', 'GameApplication.CopyToClipboard')
    eq(app:GetBatteryLevel(), 57, 'GameApplication.GetBatteryLevel')
    eq(app:GetRoomID(), '778812', 'GameApplication.GetRoomID')
    eq(app:InitBugly('android-id', 'ios-id'), nil, 'GameApplication.InitBugly')
    app:SetBuglyUserID('u-17')
    app:AddBuglyUserValue('seat', '3')
    eq(TestProbe.Reported(), 'user=u-17;seat=3;', 'GameApplication.SetBuglyUserID',
       'what reached the crash reporter')
    eq(app:InitBaiduMap('map-key'), nil, 'GameApplication.InitBaiduMap')
  end,
})

case({'GameApplication.WXLogin'}, {
  function(s)
    s.first, s.second = {}, {}
    app:WXLogin(function(code, text) s.first = {code, text} end)
    app:WXLogin(function(code, text) s.second = {code, text} end)
    eq(s.second[1], 1, 'GameApplication.WXLogin', 'second login while one runs')
    eq(s.second[2], 'busy', 'GameApplication.WXLogin', 'second login while one runs')
    eq(s.first[1], nil, 'GameApplication.WXLogin', 'answer before the activity sent one')
  end,
  until_(function(s) return s.first[1] ~= nil end),
  function(s)
    eq(s.first[1], 0, 'GameApplication.WXLogin', 'result')
    eq(json.decode(s.first[2]).code, 'code-from-wechat', 'GameApplication.WXLogin', 'code in the answer')
    eq(TestProbe.ActivityCalls('__auth'), 1, 'GameApplication.WXLogin', 'activity logins')
  end,
})

case({'GameApplication.ShareLink'}, {
  function(s)
    s.results = {}
    app:ShareLink(2, '{"title":"来打牌"}', function(result) s.results[#s.results + 1] = result end)
    eq(TestProbe.ActivityCalls('__shareLink'), 1, 'GameApplication.ShareLink', 'activity shares')
  end,
  until_(function(s) return #s.results > 0 end),
  frames(3),
  function(s)
    eq(table.concat(s.results, ','), '1', 'GameApplication.ShareLink', 'callback results')
  end,
})

case({'GameApplication.UnExtendLua'}, {
  function()
    rules_loads = 0
    local rules = require('game.rules')
    eq(rules.seats, 4, 'GameApplication.UnExtendLua', 'module from the release')
    require('game.rules')
    eq(rules_loads, 1, 'GameApplication.UnExtendLua', 'loads before the reload')
    app:UnExtendLua({bundle = 'game'})
    eq(package.loaded['game.rules'], nil, 'GameApplication.UnExtendLua', 'package.loaded entry')
    require('game.rules')
    eq(rules_loads, 2, 'GameApplication.UnExtendLua', 'loads after the reload')
    raises('GameApplication.UnExtendLua', 'Could not find a part of the path', function()
      app:UnExtendLua({bundle = 'nowhere'})
    end)
  end,
})

-- ---- LuaWWW ----------------------------------------------------------------

case({'LuaWWW.New', 'LuaWWW.isDone', 'LuaWWW.progress', 'LuaWWW.error', 'LuaWWW.text', 'LuaWWW.bytes',
      'LuaWWW.texture', 'LuaWWW.Dispose'}, {
  function(s)
    local base = TestProbe.Url('files')
    s.text = LuaWWW.New(base .. 'hello.txt')
    s.picture = LuaWWW.New(base .. 'picture.png')
    s.missing = LuaWWW.New(base .. 'missing.bin')
    eq(s.text.isDone, false, 'LuaWWW.isDone', 'in the frame of the request')
    eq(s.picture.texture, nil, 'LuaWWW.texture', 'before the request finished')
    eq(s.text.error, nil, 'LuaWWW.error', 'while running')
  end,
  until_(function(s) return s.text.isDone and s.picture.isDone and s.missing.isDone end),
  function(s)
    eq(s.text.text, 'hello', 'LuaWWW.text')
    eq(s.text.bytes, 'hello', 'LuaWWW.bytes')
    eq(s.text.error, nil, 'LuaWWW.error', 'after success')
    near(s.text.progress, 1, 'LuaWWW.progress', 'when done')
    check(s.missing.error ~= nil, 'LuaWWW.error', 'none for a missing file')
    eq(s.missing.texture, nil, 'LuaWWW.texture', 'of a failed request')
    local tex = s.picture.texture
    check(tex ~= nil, 'LuaWWW.texture', 'none after success')
    eq(tex.width .. 'x' .. tex.height, '3x2', 'LuaWWW.texture', 'size')
    check(rawequal(tex, s.picture.texture), 'LuaWWW.texture', 'not the same texture on a later read')
    s.picture:Dispose()
    s.text:Dispose()
    eq(s.text.isDone, true, 'LuaWWW.Dispose', 'isDone after Dispose')
    near(s.text.progress, 1, 'LuaWWW.Dispose', 'progress after Dispose')
    eq(s.text.text, nil, 'LuaWWW.Dispose', 'text after Dispose')
    eq(s.text.bytes, nil, 'LuaWWW.Dispose', 'bytes after Dispose')
    check(rawequal(tex, s.picture.texture), 'LuaWWW.Dispose', 'texture made before did not stay')
    raises('LuaWWW.isDone', 'read-only', function() s.text.isDone = false end)
    -- Kept for the picture cases.
    badge_texture = tex
  end,
})

-- ---- ResourcesManager -----------------------------------------------------

case({'nimbra.host.ResourcesManager.OS_Dir', 'nimbra.host.ResourcesManager.LoadObject',
      'nimbra.host.ResourcesManager.LoadObjectByGroup', 'nimbra.host.ResourcesManager.UnLoad',
      'nimbra.host.ResourcesManager.UnLoadGroup', 'nimbra.host.ResourcesManager.DestroyAll',
      'nimbra.host.ResourcesManager.ReadAssetConfig'}, {
  function()
    local R = nimbra.host.ResourcesManager
    eq(R.OS_Dir, 'Android', 'nimbra.host.ResourcesManager.OS_Dir')
    local text = R.LoadObject('base/embed/text/rules.txt', 'TextAsset')
    check(text ~= nil, 'nimbra.host.ResourcesManager.LoadObject', 'no text asset')
    eq(text.text, 'four seats, one deck', 'nimbra.host.ResourcesManager.LoadObject', 'text asset')
    local any = R.LoadObject('base/embed/pictures/badge.png')
    check(any ~= nil, 'nimbra.host.ResourcesManager.LoadObject', 'nothing for (path)')
    eq(any.width, 3, 'nimbra.host.ResourcesManager.LoadObject', 'texture of (path)')
    eq(R.LoadObject('base/embed/text/none.txt', 'TextAsset'), nil,
       'nimbra.host.ResourcesManager.LoadObject', 'missing asset')
    local clip = R.LoadObjectByGroup('base/embed/sound/click.wav', 'AudioClip', 'table')
    check(clip ~= nil, 'nimbra.host.ResourcesManager.LoadObjectByGroup', 'no clip')
    eq(clip.samples, 400, 'nimbra.host.ResourcesManager.LoadObjectByGroup', 'clip samples')
    R.UnLoadGroup('table')
    eq(TestProbe.ClipUnloaded(clip), true, 'nimbra.host.ResourcesManager.UnLoadGroup', 'clip unloaded')
    R.UnLoad('base/embed/text/rules.txt')
    eq(text.text, '', 'nimbra.host.ResourcesManager.UnLoad', 'text of the unloaded asset')
    local again = R.LoadObject('base/embed/text/rules.txt', 'TextAsset')
    eq(again.text, 'four seats, one deck', 'nimbra.host.ResourcesManager.UnLoad', 'loaded again')
    R.DestroyAll()
    eq(R.LoadObject('base/embed/text/rules.txt', 'TextAsset'), nil,
       'nimbra.host.ResourcesManager.DestroyAll', 'asset found after DestroyAll')
    R.ReadAssetConfig('base/embed')
    local back = R.LoadObject('base/embed/text/rules.txt', 'TextAsset')
    check(back ~= nil, 'nimbra.host.ResourcesManager.ReadAssetConfig', 'asset not found again')
    eq(back.text, 'four seats, one deck', 'nimbra.host.ResourcesManager.ReadAssetConfig')
    raises('nimbra.host.ResourcesManager.LoadObject', 'unknown asset type',
           R.LoadObject, 'base/embed/text/rules.txt', 'Sprite')
  end,
})

-- ---- Hotupdate -------------------------------------------------------------

case({'Hotupdate.New', 'Hotupdate.GetLocalVersion', 'Hotupdate.LoadAsset', 'Hotupdate.TextTip',
      'Hotupdate.AssetName', 'Hotupdate.HideDetail', 'Hotupdate.Progress', 'Hotupdate.Done'}, {
  function(s)
    eq(Hotupdate.GetLocalVersion('extend/club'), nil, 'Hotupdate.GetLocalVersion', 'before loading')
    s.h = Hotupdate.New('extend/club', '1.0.0', '2.3.4')
    eq(s.h.TextTip, '正在检查资源。。。', 'Hotupdate.TextTip')
    eq(s.h.Done, false, 'Hotupdate.Done', 'before loading')
    near(s.h.Progress, 0, 'Hotupdate.Progress', 'before loading')
    eq(s.h.HideDetail, false, 'Hotupdate.HideDetail')
    s.h.HideDetail = true
    eq(s.h.HideDetail, true, 'Hotupdate.HideDetail', 'after a write')
    s.h.AssetName = 'club'
    eq(s.h.AssetName, 'club', 'Hotupdate.AssetName')
    s.h:LoadAsset()
    -- The form with two Version objects.
    s.v = Hotupdate.New('extend/club', Version.New('1.0.0'), Version.New('2.3.4'))
    eq(s.v.Done, false, 'Hotupdate.New', 'Version form')
  end,
  until_(function(s) return s.h.Done end),
  function(s)
    near(s.h.Progress, 1, 'Hotupdate.Progress', 'when done')
    eq(require('club.rules').seats, 6, 'Hotupdate.LoadAsset', 'module Lua after loading')
    local v = Hotupdate.GetLocalVersion('extend/club')
    check(v ~= nil, 'Hotupdate.GetLocalVersion', 'nil after loading')
    eq(v:ToString(), '2.3.4', 'Hotupdate.GetLocalVersion')
    raises('Hotupdate.New', 'invalid arguments to constructor Hotupdate.New', Hotupdate.New, 'extend/club', 1)
  end,
})

case({'Hotupdate.SetTipCallback'}, {
  function(s)
    s.tips = {}
    s.h = Hotupdate.New('extend/nowhere', '1.0.0', '1.0.0')
    s.h:SetTipCallback(function(text, retry) s.tips[#s.tips + 1] = text; s.retry = retry end)
    s.h:LoadAsset()
  end,
  until_(function(s) return #s.tips == 1 end),
  function(s)
    eq(s.tips[1], '此资源未包含在可信更新中，请重新打开应用。 ', 'Hotupdate.SetTipCallback', 'failure message')
    eq(s.h.TextTip, '正在检查资源。。。', 'Hotupdate.SetTipCallback', 'TextTip with a tip callback')
    eq(type(s.retry), 'function', 'Hotupdate.SetTipCallback', 'retry action')
    s.retry()
  end,
  until_(function(s) return #s.tips == 2 end),
  function(s)
    eq(s.tips[2], s.tips[1], 'Hotupdate.SetTipCallback', 'message after the retry')
  end,
})

-- ---- Voice -----------------------------------------------------------------

case({'Voice.VoiceUpload', 'Voice.VoiceDownload', 'Voice.BeginRecord', 'Voice.EndRecord',
      'Voice.DownLoad', 'Voice.CrealRecord', 'GameApplication.PlayVoice', 'GameApplication.voiceSource'}, {
  function(s)
    Voice.VoiceUpload = TestProbe.Url('voice_upload')
    Voice.VoiceDownload = TestProbe.Url('voice_download')
    eq(Voice.VoiceUpload, TestProbe.Url('voice_upload'), 'Voice.VoiceUpload')
    eq(Voice.VoiceDownload, TestProbe.Url('voice_download'), 'Voice.VoiceDownload')
    eq(Voice.EndRecord('d1', 'u1', function() end), false, 'Voice.EndRecord', 'without a recording')
    Voice.BeginRecord()
  end,
  frames(90),
  function(s)
    s.names = {}
    eq(Voice.EndRecord('d1', 'u1', function(name) s.names[#s.names + 1] = name end), true,
       'Voice.EndRecord', 'after 1.5 s of recording')
  end,
  until_(function(s) return #s.names == 1 end),
  function(s)
    s.name = s.names[1]
    check(s.name:sub(-4) == 'd1u1', 'Voice.EndRecord', 'file name ' .. s.name)
    eq(TestProbe.VoiceStored(s.name), true, 'Voice.EndRecord', 'message at the voice service')
    -- The own recording comes at once.
    local own
    Voice.DownLoad(s.name, function(clip) own = clip end)
    check(own ~= nil, 'Voice.DownLoad', 'own recording not given at once')
    eq(own.name, s.name, 'Voice.DownLoad', 'clip name')
    s.own_samples = own.samples
    check(own.samples > 8000, 'Voice.DownLoad', 'samples of the own recording: ' .. own.samples)
    -- CrealRecord forgets it: the next fetch goes to the service.
    Voice.BeginRecord()
    Voice.CrealRecord()
    eq(Voice.EndRecord('d1', 'u1', function() end), false, 'Voice.CrealRecord', 'recording not dropped')
    s.fetched = nil
    Voice.DownLoad(s.name, function(clip) s.fetched = clip end)
    eq(s.fetched, nil, 'Voice.CrealRecord', 'own recording still kept')
  end,
  until_(function(s) return s.fetched ~= nil end),
  function(s)
    eq(s.fetched.samples, s.own_samples, 'Voice.DownLoad', 'samples of the fetched message')
    app:PlayVoice(s.fetched)
    local shots = TestProbe.VoiceShots()
    eq(#shots, 1, 'GameApplication.PlayVoice', 'clips played on the voice source')
    eq(shots[1], s.name, 'GameApplication.PlayVoice', 'clip played')
    check(app.voiceSource ~= nil and not rawequal(app.voiceSource, app.musicSource), 'GameApplication.voiceSource',
          'voice source missing or the music source')
  end,
})

-- ---- Pictures, avatar, image cache ----------------------------------------

case({'TakeScreenShot.Take'}, {
  function(s)
    s.calls = 0
    TakeScreenShot.Take(function() s.calls = s.calls + 1 end)
  end,
  until_(function(s) return s.calls > 0 end),
  frames(2),
  function(s)
    eq(s.calls, 1, 'TakeScreenShot.Take', 'callback calls')
    eq(TestProbe.JpegSize('screenshot.jpg'), '1280x720', 'TakeScreenShot.Take', 'screenshot')
    eq(TestProbe.JpegSize('screenshot_thumb.jpg'), '240x135', 'TakeScreenShot.Take', 'thumbnail')
  end,
})

case({'QRCodePicture.Take', 'QRCodePicture.GenerateQRcode', 'QRCodePicture.CombanitePicture'}, {
  function(s)
    s.results = {}
    QRCodePicture.Take(TestProbe.Url('share'), '安妮', '4242', function(r) s.results[#s.results + 1] = r end, false)
  end,
  until_(function(s) return #s.results > 0 end),
  function(s)
    eq(s.results[1], 1, 'QRCodePicture.Take', 'result')
    eq(TestProbe.JpegSize('qrcode4242.jpg'), '600x900', 'QRCodePicture.Take', 'share picture')
    check(TestProbe.JpegSize('qrcode4242_thumb.jpg') ~= '', 'QRCodePicture.Take', 'no thumbnail')
    raises('QRCodePicture.Take', 'path separator', function()
      QRCodePicture.Take(TestProbe.Url('share'), 'x', '4/2', function() end, false)
    end)
    local qr = QRCodePicture.GenerateQRcode('room 778812', 120, 120)
    eq(qr.width .. 'x' .. qr.height, '120x120', 'QRCodePicture.GenerateQRcode')
    raises('QRCodePicture.GenerateQRcode', '', QRCodePicture.GenerateQRcode, '', 10, 10)
    local base = QRCodePicture.GenerateQRcode('base', 300, 300)
    QRCodePicture.CombanitePicture(base, qr, 10, 20, 'poster.jpg')
    eq(TestProbe.JpegSize('poster.jpg'), '300x300', 'QRCodePicture.CombanitePicture')
    eq(TestProbe.JpegSize('poster_thumb.jpg'), '240x240', 'QRCodePicture.CombanitePicture', 'thumbnail')
    -- An asset texture is taken as well.
    QRCodePicture.CombanitePicture(badge_texture, qr, 0, 0, 'badge.jpg')
    eq(TestProbe.JpegSize('badge.jpg'), '3x2', 'QRCodePicture.CombanitePicture', 'over an asset texture')
    qr_texture = qr
    -- With noRefresh and both files there: no request, 1 on the next frame.
    s.stamp = TestProbe.FileStamp('qrcode4242.jpg')
    s.frame = engine.Time.frameCount
    QRCodePicture.Take(TestProbe.Url('share'), '安妮', '4242', function(r)
      s.results[#s.results + 1] = r
      s.answered = engine.Time.frameCount
    end, true)
    eq(#s.results, 1, 'QRCodePicture.Take', 'noRefresh answered in the frame of the call')
  end,
  until_(function(s) return #s.results > 1 end),
  function(s)
    eq(s.results[2], 1, 'QRCodePicture.Take', 'noRefresh result')
    eq(s.answered, s.frame + 1, 'QRCodePicture.Take', 'noRefresh answer frame')
    eq(TestProbe.FileStamp('qrcode4242.jpg'), s.stamp, 'QRCodePicture.Take', 'share picture rewritten with noRefresh')
  end,
})

case({'AvatarPicker.Pick'}, {
  function(s)
    AvatarPicker.Pick(function(b64) s.picked = b64 end)
    eq(TestProbe.ActivityCalls('__pickImage'), 1, 'AvatarPicker.Pick', 'activity picks')
  end,
  until_(function(s) return s.picked ~= nil end),
  function(s)
    eq(s.picked, 'cGljdHVyZQ==', 'AvatarPicker.Pick', 'picture')
  end,
})

case({'ImageCache.Save', 'ImageCache.TryLoad'}, {
  function()
    eq(ImageCache.TryLoad('https://cdn.example/qr.png'), nil, 'ImageCache.TryLoad', 'before Save')
    ImageCache.Save('https://cdn.example/qr.png', qr_texture)
    ImageCache.Save('https://cdn.example/badge.png', badge_texture)
    local back = ImageCache.TryLoad('https://cdn.example/qr.png')
    check(back ~= nil, 'ImageCache.Save', 'nothing cached')
    eq(back.width .. 'x' .. back.height, '120x120', 'ImageCache.TryLoad')
    eq(ImageCache.TryLoad('https://cdn.example/badge.png').width, 3, 'ImageCache.Save', 'asset texture')
    eq(TestProbe.CacheFiles(), 2, 'ImageCache.Save', 'files in the cache')
  end,
})

-- ---- Game.Utils ------------------------------------------------------------

case({'Game.Utils.GetTime', 'Game.Utils.SaveLocalFile', 'Game.Utils.LoadLocalFile', 'Game.Utils.ClearLocalFile',
      'Game.Utils.SaveScaledPicture', 'Game.Utils.IsGPSEnable', 'Game.Utils.CopyPrefab',
      'Game.Utils.SetNativeObject', 'Game.Utils.IsDoubleClick'}, {
  function()
    local U = Game.Utils
    -- The test runs in the zone UTC+8.
    eq(U.GetTime(86400 + 3723), '1970-01-02 09:02:03', 'Game.Utils.GetTime')
    U.SaveLocalFile('42', '{"seat":3}')
    eq(U.LoadLocalFile('42'), '{"seat":3}', 'Game.Utils.LoadLocalFile')
    eq(TestProbe.DataText('UserData/42'), '{"seat":3}', 'Game.Utils.SaveLocalFile', 'file')
    U.ClearLocalFile(42)
    eq(U.LoadLocalFile('42'), nil, 'Game.Utils.ClearLocalFile')
    raises('Game.Utils.SaveLocalFile', 'refused', U.SaveLocalFile, '../escape', 'x')
    local small = U.SaveScaledPicture('small.jpg', qr_texture, 30, 20)
    eq(small.width .. 'x' .. small.height, '20x30', 'Game.Utils.SaveScaledPicture')
    eq(TestProbe.JpegSize('small.jpg'), '20x30', 'Game.Utils.SaveScaledPicture', 'file')
    eq(U.IsGPSEnable(), true, 'Game.Utils.IsGPSEnable')
    local prefab = nimbra.host.ResourcesManager.LoadObject('base/embed/prefabs/Card.prefab', 'Prefab')
    check(prefab ~= nil, 'Game.Utils.CopyPrefab', 'no prefab in the release')
    eq(U.CopyPrefab(prefab).name, 'Card(Clone)', 'Game.Utils.CopyPrefab')
    ui.Package.AddPackage('base/embed/ui/Table')
    local seat = ui.Package.CreateObjectFromURL('ui://Table/Seat')
    local avatar = seat:GetChild('avatar')
    U.SetNativeObject(avatar, 'base/embed/prefabs/Card.prefab')
    eq(TestProbe.NativeObjectName(avatar), 'Card(Clone)', 'Game.Utils.SetNativeObject')
    raises('Game.Utils.SetNativeObject', 'not a graph', U.SetNativeObject, seat, 'base/embed/prefabs/Card.prefab')
    -- A click handler gets the event's context after its sender.
    local button = seat:GetChild('sit'):asButton()
    local clicks = {}
    button:SetClick(function(sender, context) clicks[#clicks + 1] = U.IsDoubleClick(context) end)
    button:FireClick()
    TestProbe.DoubleClick(button)
    eq(#clicks, 2, 'Game.Utils.IsDoubleClick', 'clicks handled')
    eq(clicks[1], false, 'Game.Utils.IsDoubleClick', 'single click')
    eq(clicks[2], true, 'Game.Utils.IsDoubleClick', 'double click')
  end,
})

case({'Game.Utils.LocalAddress'}, {
  function(s)
    Game.Utils.LocalAddress(function(ok, lat, lon) s.fix = {ok, lat, lon} end)
  end,
  until_(function(s) return s.fix ~= nil end),
  function(s)
    eq(s.fix[1], true, 'Game.Utils.LocalAddress', 'ok')
    near(s.fix[2], 31.25, 'Game.Utils.LocalAddress', 'latitude')
    near(s.fix[3], 121.5, 'Game.Utils.LocalAddress', 'longitude')
  end,
})

case({'Game.Utils.DownloadFile'}, {
  function(s)
    s.calls = 0
    Game.Utils.DownloadFile(TestProbe.Url('files') .. 'hello.txt', 'hello.txt',
                            function() s.calls = s.calls + 1 end)
  end,
  until_(function(s) return s.calls > 0 end),
  function()
    eq(TestProbe.DataText('hello.txt'), 'hello', 'Game.Utils.DownloadFile', 'file')
  end,
})

-- ---- Network ---------------------------------------------------------------

case({'nimbra.client.NetManager.ConnectTimeOut', 'nimbra.client.NetManager.ReadTimeOut',
      'nimbra.client.NetManager.WriteTimeOut', 'nimbra.client.NetManager.Version',
      'nimbra.client.NetManager.VERSION', 'nimbra.client.NetManager.DebugPrint',
      'nimbra.client.NetManager.debug_print', 'nimbra.client.NetManager.UseValidateHandshake',
      'nimbra.client.NetManager.TIMEOUT_TIME'}, {
  function()
    local N = nimbra.client.NetManager
    eq(N.ConnectTimeOut, 10, 'nimbra.client.NetManager.ConnectTimeOut')
    eq(N.ReadTimeOut, 10, 'nimbra.client.NetManager.ReadTimeOut')
    eq(N.WriteTimeOut, 5, 'nimbra.client.NetManager.WriteTimeOut')
    N.WriteTimeOut = 7
    eq(TestProbe.NetSetting('WriteTimeOut'), 7, 'nimbra.client.NetManager.WriteTimeOut', 'after a write')
    N.TIMEOUT_TIME = 12
    eq(N.TIMEOUT_TIME, 12, 'nimbra.client.NetManager.TIMEOUT_TIME')
    eq(N.ConnectTimeOut, 12, 'nimbra.client.NetManager.TIMEOUT_TIME', 'connect time-out')
    eq(N.ReadTimeOut, 12, 'nimbra.client.NetManager.TIMEOUT_TIME', 'read time-out')
    N.ConnectTimeOut = 9
    eq(TestProbe.NetSetting('ConnectTimeOut'), 9, 'nimbra.client.NetManager.ConnectTimeOut', 'after a write')
    N.ReadTimeOut = 11
    eq(TestProbe.NetSetting('ReadTimeOut'), 11, 'nimbra.client.NetManager.ReadTimeOut', 'after a write')
    eq(N.Version, 10, 'nimbra.client.NetManager.Version')
    N.VERSION = 12
    eq(N.Version, 12, 'nimbra.client.NetManager.VERSION', 'Version after a write')
    N.Version = 10
    eq(N.VERSION, 10, 'nimbra.client.NetManager.Version', 'VERSION after a write')
    eq(N.DebugPrint, true, 'nimbra.client.NetManager.DebugPrint')
    N.debug_print = false
    eq(N.DebugPrint, false, 'nimbra.client.NetManager.debug_print', 'DebugPrint after a write')
    N.DebugPrint = true
    eq(N.debug_print, true, 'nimbra.client.NetManager.DebugPrint', 'debug_print after a write')
    eq(N.UseValidateHandshake, false, 'nimbra.client.NetManager.UseValidateHandshake')
    N.UseValidateHandshake = true
    eq(TestProbe.NetSetting('UseValidateHandshake'), 1, 'nimbra.client.NetManager.UseValidateHandshake',
       'after a write')
    N.UseValidateHandshake = false
    N.TIMEOUT_TIME = 10
    N.WriteTimeOut = 5
  end,
})

case({'nimbra.host.LuaNetClient.New', 'nimbra.host.LuaNetClient.SetNetConnectListener',
      'nimbra.host.LuaNetClient.SetCallBackListener', 'nimbra.host.LuaNetClient.SetNetEventListener',
      'nimbra.host.LuaNetClient.Connect', 'nimbra.host.LuaNetClient.IsConnected',
      'nimbra.host.LuaNetClient.AveragePingTime', 'nimbra.host.LuaNetClient.Send',
      'nimbra.host.LuaNetClient.Session', 'nimbra.host.LuaNetClient.ClearResponse',
      'nimbra.client.NetManager.processEvents', 'nimbra.client.NetManager.getNetClient',
      'nimbra.client.NetManager.killConnection', 'nimbra.host.LuaNetClient.Destroy'}, {
  function(s)
    s.conn = {name = 'seat 1'}
    s.connects, s.responses, s.events = {}, {}, {}
    local C = nimbra.host.LuaNetClient
    s.c = C.New(TestProbe.Url('tcp'), 'roomgame', s.conn)
    eq(s.c.IsConnected, false, 'nimbra.host.LuaNetClient.IsConnected', 'before Connect')
    eq(s.c.AveragePingTime, 1000, 'nimbra.host.LuaNetClient.AveragePingTime', 'before a pong')
    raises('nimbra.host.LuaNetClient.AveragePingTime', 'read-only', function() s.c.AveragePingTime = 1 end)
    s.c:SetNetConnectListener(function(obj, code) s.connects[#s.connects + 1] = {obj, code} end)
    s.c:SetCallBackListener(function(obj, cmd, code, data, f)
      s.responses[#s.responses + 1] = {obj = obj, cmd = cmd, code = code, data = data, f = f}
    end)
    s.c:SetNetEventListener(function(obj, cmd, data) s.events[#s.events + 1] = {obj, cmd, data} end)
    s.c.Session = 'token-1'
    eq(s.c.Session, 'token-1', 'nimbra.host.LuaNetClient.Session')
    s.c:Connect()
  end,
  until_(function(s) return #s.connects > 0 end),
  function(s)
    eq(s.connects[1][2], 0, 'nimbra.host.LuaNetClient.SetNetConnectListener', 'status')
    check(rawequal(s.connects[1][1], s.conn), 'nimbra.host.LuaNetClient.SetNetConnectListener', 'table')
    eq(s.c.IsConnected, true, 'nimbra.host.LuaNetClient.IsConnected', 'after the connect status')
    s.f = function() end
    s.c:Send('login', '{"user":"ann"}', s.f)
    -- NetManager.processEvents delivers the answer without a frame passing
    -- (bounded: a lost answer ends the loop and fails below).
    local limit = os.clock() + 20
    while #s.responses == 0 and os.clock() < limit do nimbra.client.NetManager.processEvents() end
    eq(#s.responses, 1, 'nimbra.client.NetManager.processEvents', 'responses delivered')
    local r = s.responses[1]
    eq(r.cmd, 'login', 'nimbra.host.LuaNetClient.SetCallBackListener', 'command')
    eq(r.code, 0, 'nimbra.host.LuaNetClient.Send', 'result code')
    eq(json.decode(r.data).user, 'ann', 'nimbra.host.LuaNetClient.Send', 'response parameters')
    check(rawequal(r.f, s.f), 'nimbra.host.LuaNetClient.SetCallBackListener', 'request function')
    check(rawequal(r.obj, s.conn), 'nimbra.host.LuaNetClient.SetCallBackListener', 'table')
    s.c:Send('join_room', '{"room":"778812"}', s.f)
    s.c:Send('chat', '{"text":"你好"}')
    -- The form without data; no callback, so its answer reaches no listener.
    s.c:Send('echo')
  end,
  until_(function(s) return #s.events > 0 and #s.responses >= 2 end),
  function(s)
    eq(s.events[1][2], 'chat', 'nimbra.host.LuaNetClient.SetNetEventListener', 'event command')
    eq(json.decode(s.events[1][3]).text, '你好', 'nimbra.host.LuaNetClient.SetNetEventListener', 'event data')
    eq(#s.responses, 2, 'nimbra.host.LuaNetClient.Send', 'a request without a callback reached the listener')
    local before = TestProbe.Logged('TCP Unsupported!')
    s.c:ClearResponse()
    eq(TestProbe.Logged('TCP Unsupported!'), before + 1, 'nimbra.host.LuaNetClient.ClearResponse')
    local N = nimbra.client.NetManager
    local ids = TestProbe.ClientIds()
    eq(#ids, 1, 'nimbra.client.NetManager.getNetClient', 'registered clients')
    s.id = ids[1]
    check(N.getNetClient(s.id) ~= nil, 'nimbra.client.NetManager.getNetClient', 'registered client')
    eq(N.getNetClient(s.id + 1000), nil, 'nimbra.client.NetManager.getNetClient', 'unknown id')
    N.killConnection(s.id)
    eq(N.getNetClient(s.id), nil, 'nimbra.client.NetManager.killConnection', 'client still registered')
    eq(s.c.IsConnected, false, 'nimbra.client.NetManager.killConnection', 'client still connected')
    s.c:Destroy()
    eq(s.c.IsConnected, false, 'nimbra.host.LuaNetClient.Destroy', 'connected after Destroy')
    -- A later request goes nowhere.
    s.c:Send('chat', '{"text":"gone"}')
    eq(#TestProbe.ClientIds(), 0, 'nimbra.host.LuaNetClient.Destroy', 'clients after Destroy')
  end,
})

case({'nimbra.client.NetManager.killAllConnection'}, {
  function(s)
    s.a = nimbra.host.LuaNetClient.New(TestProbe.Url('http'), 'roomgame', {}, 1)
    s.b = nimbra.host.LuaNetClient.New(TestProbe.Url('http'), 'roomgame', {}, 1)
    eq(#TestProbe.ClientIds(), 2, 'nimbra.client.NetManager.killAllConnection', 'clients before')
    eq(s.a.AveragePingTime, 300, 'nimbra.host.LuaNetClient.AveragePingTime', 'HTTP')
    nimbra.client.NetManager.killAllConnection()
    eq(#TestProbe.ClientIds(), 0, 'nimbra.client.NetManager.killAllConnection', 'clients after')
    s.a:Destroy()
    s.b:Destroy()
  end,
})

-- ---- Calls that match no overload -----------------------------------------

local refused = {
  {'GameApplication.PlayMuisc', function() app:PlayMuisc() end},
  {'GameApplication.PlaySound', function() app:PlaySound(1, 2, 3) end},
  {'GameApplication.ShareLink', function() app:ShareLink('x') end},
  {'Version.ReadVersion', function() Version.ReadVersion('1.2.3', {}) end},
  {'LuaWWW.New', function() LuaWWW.New() end},
  {'Voice.EndRecord', function() Voice.EndRecord('d') end},
  {'QRCodePicture.CombanitePicture', function() QRCodePicture.CombanitePicture(1, 2, 3, 4, 5) end},
  {'ImageCache.Save', function() ImageCache.Save('u', 'not a texture') end},
  {'Game.Utils.GetTime', function() Game.Utils.GetTime('noon') end},
  {'nimbra.client.NetManager.getNetClient', function() nimbra.client.NetManager.getNetClient('one') end},
  {'nimbra.host.ResourcesManager.LoadObjectByGroup',
   function() nimbra.host.ResourcesManager.LoadObjectByGroup('p') end},
}

case({}, {
  function()
    for _, r in ipairs(refused) do
      local member = r[1]
      local path, name = member:match('^(.*)%.([^.]+)$')
      local expected = name == 'New' and ('invalid arguments to constructor ' .. member)
                       or ('invalid arguments to ' .. path .. '.' .. name)
      raises(member, expected, r[2])
    end
  end,
})

-- ---- Last: the restart ends this program ----------------------------------

case({'GameApplication.RestartGame'}, {
  function()
    Voice.BeginRecord()
    app:RestartGame()
    eq(TestProbe.Restarts(), 1, 'GameApplication.RestartGame', 'start-up resets')
    eq(TestProbe.HasLuaHost(), false, 'GameApplication.RestartGame', 'host kept its Lua host')
    eq(consoleShown(), false, 'GameApplication.RestartGame', 'console still shown')
    eq(Voice.EndRecord('d1', 'u1', function() end), false, 'GameApplication.RestartGame',
       'voice recording not cancelled')
  end,
})
