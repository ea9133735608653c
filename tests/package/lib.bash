# Sourced by the package tests: checks, skipping, the README's install steps
# (which the tests run as they stand) and the version to upgrade from.

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.bash"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/version.bash"

SKIPPED=77  # exit status of a test the machine cannot run

skip() {
  echo "SKIP - $*"
  exit "$SKIPPED"
}

# readme_step README VERSION TEXT: the one command line of README's "Quick
# start" and "Install" sections that contains TEXT, for release VERSION. The
# README names this release's files (the version of the CMakeLists.txt beside
# it); their names are changed to VERSION's. A leading "sudo " is dropped (the
# tests run as root). The same line in both sections counts once; where the
# lines found differ, the one under "### $README_PLATFORM" (set by the test)
# is taken. Fails when there is not exactly one.
readme_step() {
  local readme=$1 version=$2 text=$3 lines release
  release=$(project_version "$(dirname "$readme")/CMakeLists.txt")
  release=${release//./\\.}
  lines=$(awk '/^## /{steps = ($0 == "## Install" || $0 == "## Quick start"); section = ""}
               /^### /{section = substr($0, 5)}
               steps && /^    [^ ]/ {print section "\t" $0}' "$readme" | grep -F -- "$text" || true)
  if [[ $(cut -f2- <<<"$lines" | sort -u | wc -l) -gt 1 ]]; then
    local platform_lines
    platform_lines=$(awk -F'\t' -v platform="${README_PLATFORM:-}" '$1 == platform' <<<"$lines")
    lines=${platform_lines:-$(awk -F'\t' '$1 == ""' <<<"$lines")}
  fi
  lines=$(cut -f2- <<<"$lines" | sort -u | sed -e 's/^    //' -e 's/^sudo //' \
    -e "s/_${release}_/_${version}_/g" -e "s/-${release}-/-${version}-/g")
  if [[ -z $lines || $(wc -l <<<"$lines") -ne 1 ]]; then
    echo "README.md's Quick start and Install sections have no single command with '$text'" >&2
    return 1
  fi
  echo "$lines"
}

# previous_version X.Y.Z: a lower version of the same form, for the package
# of the release to upgrade from.
previous_version() {
  local major minor patch
  IFS=. read -r major minor patch <<<"$1"
  if ((patch > 0)); then
    echo "$major.$minor.$((patch - 1))"
  elif ((minor > 0)); then
    echo "$major.$((minor - 1)).999"
  else
    echo "$((major - 1)).255.999"
  fi
}
