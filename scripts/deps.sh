# Installs the Debian packages the build and the tests need, when missing.
# Sourced by run.sh and test.sh.
velmora_packages=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  socat
  jq python3
  liblua5.4-dev rt-tests
  mbpoll libmodbus-dev python3-pymodbus
  libxml2-dev libxml2-utils
  lua5.4 luajit
  libfltk1.3-dev xvfb xdotool imagemagick fonts-urw-base35
  libssl-dev openssl
  libgcab-dev gcab cabextract
)

ensure_packages() {
  local missing=()
  local p
  for p in "${velmora_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # The OPC UA peer tests need Node.js and npm; a machine that has them from
  # elsewhere keeps its own, a fresh one takes Debian's.
  command -v npm >/dev/null || missing+=(nodejs npm)
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
  fi
}
