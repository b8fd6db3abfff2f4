/*
 * Holds the process-wide HostCollaborators and ProcessSettings objects, each created on first
 * access and shared by its callers.
 */
#include "app/host_collaborators.h"

#include "app/process_settings.h"

namespace roomshell {

HostCollaborators& HostCollaborators::Get() {
  static HostCollaborators collaborators;
  return collaborators;
}

ProcessSettings& ProcessSettings::Current() {
  static ProcessSettings settings;
  return settings;
}

}  // namespace roomshell
