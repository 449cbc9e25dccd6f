# A private sound server for the measuring scripts, sourced by them (not run):
#
#   source scripts/lib/sound-server.sh
#   sound_server_start KIND DIR DEVICES    # KIND: pulseaudio or pipewire
#   ...                                    # clients run with: env "${client_env[@]}" COMMAND
#   sound_server_stop                      # from the script's EXIT trap
#
# DEVICES is text of pactl commands, one a line ("load-module ...", "set-default-sink ...");
# PulseAudio reads it as its start-up script, PipeWire's PulseAudio server gets each line
# through pactl. PipeWire runs with its PulseAudio server and session manager on a session bus
# of its own, without hardware monitors or real-time scheduling, as the tests run it;
# PW_MIN_QUANTUM sets its smallest cycle (1024 frames unless set, as the tests pin it; 32 is
# its stock timing on real hardware, where a client asking for short fragments makes the whole
# graph run that short).
#
# Sets: client_env (the environment a client needs to reach the server), server_pids (the
# server's own processes: pulseaudio; or pipewire, wireplumber and pipewire-pulse, whose CPU is
# the server's share of a recording's cost), server_version. The session bus is started and
# stopped too, but is not one of server_pids.

sound_server_dir=
sound_server_started=()  # every process started, in order, the bus included
client_env=()
server_pids=()
server_version=

sound_server_start() {
  local kind=$1 dir=$2 devices=$3 repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  sound_server_dir=$dir
  mkdir -p "$dir"
  if [ "$kind" = pulseaudio ]; then
    printf '%s\n' "$devices" > "$dir/devices.pa"
    local address
    address=$("$repo/scripts/pulse-test-server.sh" start "$dir/pulse" "$dir/devices.pa" </dev/null)
    client_env=(PULSE_SERVER="${address#PULSE_SERVER=}" HOME="$dir/pulse" XDG_RUNTIME_DIR="$dir/pulse")
    server_pids=("$(cat "$dir/pulse/server.pid")")
    server_version=$(pulseaudio --version)
    return
  fi
  [ "$kind" = pipewire ] || { echo "unknown sound server: $kind" >&2; return 2; }
  mkdir -p "$dir/runtime" "$dir/config/pipewire" "$dir/config/wireplumber/main.lua.d"
  chmod 700 "$dir/runtime"
  cat > "$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$dir/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
EOF
  cat > "$dir/config/pipewire/pipewire.conf" <<EOF
context.properties = { core.daemon = true core.name = pipewire-0 link.max-buffers = 16 default.clock.min-quantum = ${PW_MIN_QUANTUM:-1024} }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native } { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-device-factory } { name = libpipewire-module-spa-node-factory }
  { name = libpipewire-module-client-node } { name = libpipewire-module-client-device }
  { name = libpipewire-module-access } { name = libpipewire-module-adapter }
  { name = libpipewire-module-link-factory } { name = libpipewire-module-session-manager }
]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
      node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Freewheel-Driver
      node.group = pipewire.freewheel priority.driver = 19000 node.freewheel = true } }
]
EOF
  cat > "$dir/config/pipewire/pipewire-pulse.conf" <<'EOF'
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native } { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter } { name = libpipewire-module-metadata }
  { name = libpipewire-module-protocol-pulse args = { } }
]
pulse.properties = { server.address = [ "unix:native" ] }
EOF
  cat > "$dir/config/wireplumber/wireplumber.conf" <<'EOF'
context.properties = { log.level = 2 wireplumber.script-engine = lua-scripting }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native } { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device } { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata } { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua } { name = policy.lua, type = config/lua }
]
EOF
  cat > "$dir/config/wireplumber/main.lua.d/90-enable-all.lua" <<'EOF'
load_module("metadata")
default_access.enable()
device_defaults.enable()
stream_defaults.enable()
load_script("intended-roles.lua")
load_script("suspend-node.lua")
EOF
  local server_env=(HOME="$dir" XDG_RUNTIME_DIR="$dir/runtime" PIPEWIRE_RUNTIME_DIR="$dir/runtime"
                    XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data"
                    DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  env "${server_env[@]}" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --nosyslog \
    </dev/null >"$dir/dbus.log" 2>&1 &
  sound_server_started+=($!)
  for _ in $(seq 1 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
  env "${server_env[@]}" pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  sound_server_started+=($!)
  server_pids+=($!)
  for _ in $(seq 1 100); do [ -S "$dir/runtime/pipewire-0" ] && break; sleep 0.05; done
  env "${server_env[@]}" wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
  sound_server_started+=($!)
  server_pids+=($!)
  env "${server_env[@]}" pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
  sound_server_started+=($!)
  server_pids+=($!)
  client_env=("${server_env[@]}" PULSE_SERVER="unix:$dir/runtime/pulse/native")
  for _ in $(seq 1 200); do
    env "${client_env[@]}" pw-metadata -n default 2>/dev/null | grep -q 'Found "default" metadata' &&
      env "${client_env[@]}" pactl info >/dev/null 2>&1 && break
    sleep 0.05
  done
  env "${client_env[@]}" pactl info >/dev/null || { echo "the PipeWire server did not start" >&2; return 2; }
  local line defaults=()
  while read -r line; do
    [ -n "$line" ] || continue
    # Defaults once the devices have settled: the session manager sets its own meanwhile.
    case "$line" in set-default-*) defaults+=("$line"); continue ;; esac
    # shellcheck disable=SC2086  # the command's words
    env "${client_env[@]}" pactl "${line%% *}" ${line#* } >/dev/null
  done <<< "$devices"
  sleep 0.5
  for line in "${defaults[@]}"; do
    # shellcheck disable=SC2086
    env "${client_env[@]}" pactl "${line%% *}" ${line#* } >/dev/null
  done
  server_version="PipeWire $(pipewire --version | sed -n 's/^Linked with libpipewire //p'), min-quantum ${PW_MIN_QUANTUM:-1024}"
}

# Stops what sound_server_start started, the last first; safe to call more than once.
sound_server_stop() {
  local repo i
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  if [ -n "$sound_server_dir" ] && [ -e "$sound_server_dir/pulse/.velmor-pulse-test-server" ]; then
    "$repo/scripts/pulse-test-server.sh" stop "$sound_server_dir/pulse" || true
  fi
  for ((i = ${#sound_server_started[@]} - 1; i >= 0; i--)); do
    kill -TERM "${sound_server_started[i]}" 2>/dev/null || true
    wait "${sound_server_started[i]}" 2>/dev/null || true
  done
  sound_server_started=()
}
