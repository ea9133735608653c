# Sourced by the packaging scripts: the release version, read from the one
# place it is written, project(... VERSION) in the top-level CMakeLists.txt.
#   project_version [CMAKELISTS]   prints x.y.z
project_version() {
  sed -n 's/^project(ZelvoraHelperService VERSION \([0-9][0-9.]*\)[ )].*/\1/p' "${1:-CMakeLists.txt}"
}
