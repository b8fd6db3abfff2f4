-- Which build of the game this is. make-release writes this file into every
-- release it builds; this copy is what an unreleased tree says.
return { sequence = 0, label = "development tree" }
