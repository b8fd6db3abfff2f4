-- The sample room game. The shell runs this file from the verified release
-- and calls Main once; Update runs every frame.
local app = require("game.app")

function Main()
  app.start()
end

function Update(deltaTime)
  app.update(deltaTime)
end

function OnApplicationPause()
  app.paused(true)
end

function OnApplicationActive()
  app.paused(false)
end
