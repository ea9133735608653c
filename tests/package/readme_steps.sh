#!/usr/bin/env bash
# The README's quick start and install commands that the package tests run,
# found as those tests find them, without building or installing anything:
# each is one line, names this release's files (renamed for another
# release), and the links to docs/ lead to files that exist.
# Usage: readme_steps.sh SOURCE_DIR
set -euo pipefail
source "$(dirname "$0")/lib.bash"
cd "$1"
readme=$PWD/README.md
release=$(project_version)

step() {  # step PLATFORM VERSION TEXT EXPECTED
  local got
  got=$(README_PLATFORM=$1 readme_step "$readme" "$2" "$3" 2>&1) || true
  check "$1: the step with '$3'" "$4" "$got"
}
debian="Debian 12 and Ubuntu"
step "$debian" "$release" 'apt install ./' "apt install ./zelvora-helper_${release}_amd64.deb"
step "$debian" 9.8.7 'apt install ./' "apt install ./zelvora-helper_9.8.7_amd64.deb"
step "$debian" "$release" 'systemctl status' "systemctl status zelvora-helper"
step "$debian" "$release" 'zelvoractl ping' "zelvoractl ping"
step "$debian" "$release" 'zelvoractl start /usr' \
  "zelvoractl start /usr/libexec/zelvora-helper/zelvora-helper-child hello"
step "$debian" "$release" 'zelvoractl logs' "zelvoractl logs"
step "$debian" "$release" 'zelvoractl stop' "zelvoractl stop"
step "$debian" "$release" 'apt remove' "apt remove zelvora-helper"
step "$debian" "$release" 'apt purge' "apt purge zelvora-helper"
step Windows 9.8.7 'msiexec /i' "msiexec /i ZelvoraHelper-9.8.7-x64.msi /qn"
step Windows "$release" 'msiexec /x' "msiexec /x ZelvoraHelper-${release}-x64.msi /qn"
step Windows "$release" 'sc.exe query' "sc.exe query ZelvoraHelperService"
step Windows "$release" 'zelvoractl start' \
  'zelvoractl start "C:\Program Files\Zelvora\zelvora-helper-child.exe" hello'
step Windows "$release" 'zelvoractl logs' "zelvoractl logs"
check "a text found on several lines of one platform is refused" 1 \
  "$(README_PLATFORM=Windows readme_step "$readme" "$release" zelvoractl >/dev/null 2>&1; echo $?)"

# Every relative link of the README and of docs/ leads to a file.
missing=""
for page in README.md docs/*.md; do
  for target in $(grep -o '](\([^)#:]*\)' "$page" | sed 's/^](//'); do
    [[ -e $(dirname "$page")/$target ]] || missing+=" $page:$target"
  done
done
check "every link leads to a file" "" "$missing"
finish
