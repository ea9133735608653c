# Sourced by the package tests: checks, skipping, the README's install steps
# (which the tests run as they stand) and the version to upgrade from.

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.bash"

SKIPPED=77  # exit status of a test the machine cannot run

skip() {
  echo "SKIP - $*"
  exit "$SKIPPED"
}

# readme_step README VERSION TEXT: the one command line of README's "Install"
# section that contains TEXT, with <version> filled in and a leading "sudo "
# dropped (the tests run as root). Where the platforms' subsections both have
# such a line, the one under "### $README_PLATFORM" (set by the test) is
# taken. Fails when there is not exactly one.
readme_step() {
  local readme=$1 version=$2 text=$3 lines
  lines=$(awk '/^## /{in_install = ($0 == "## Install")} /^### /{section = substr($0, 5)}
               in_install && /^    [^ ]/ {print section "\t" $0}' "$readme" | grep -F -- "$text")
  if [[ $(wc -l <<<"$lines") -gt 1 ]]; then
    lines=$(grep -F -- "${README_PLATFORM:-}"$'\t' <<<"$lines" || true)
  fi
  lines=$(cut -f2- <<<"$lines" | sed -e 's/^    //' -e 's/^sudo //' -e "s/<version>/$version/g")
  if [[ -z $lines || $(wc -l <<<"$lines") -ne 1 ]]; then
    echo "README.md's Install section has no single command with '$text'" >&2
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
