#!/bin/sh
# Installs or removes the "Cast Audio" loopback device: a PulseAudio null sink
# whose monitor records what the system plays into it.
#
#   KXCastDriveInstaller.sh install|remove <application path> <resources path> <user> <home>
#
# Runs with administrator rights (pkexec). The sink is made permanent for the
# PulseAudio daemons started from now on (a file in default.pa.d), and is
# loaded into, or unloaded from, the user's running daemon at once.
# Exit status: 0 done, 1 failed, 2 wrong use.
set -u

verb=${1:-}
user=${4:-}
conf_dir=${KX_PULSE_CONF_DIR:-/etc/pulse/default.pa.d}
conf_file="$conf_dir/kx-cast-audio.pa"
sink=kx_cast_audio
props="sink_properties=\"device.description='Cast Audio'\""

case "$verb" in
  install|remove) ;;
  *) echo "usage: $0 install|remove <application path> <resources path> <user> <home>" >&2; exit 2 ;;
esac

# The user's running daemon, when there is one. The user name comes from the
# caller's environment, so it must name a real account before it is used.
server=${KX_PULSE_SERVER:-}
as_user=""
if [ -z "$server" ] && [ -n "$user" ] && uid=$(id -u -- "$user" 2>/dev/null); then
  if [ -S "/run/user/$uid/pulse/native" ]; then
    server="unix:/run/user/$uid/pulse/native"
    [ "$(id -u)" = "$uid" ] || as_user="$user"
  fi
fi

pa() {
  if [ -n "$as_user" ]; then
    runuser -u "$as_user" -- env XDG_RUNTIME_DIR="/run/user/$uid" pactl --server="$server" "$@"
  else
    pactl --server="$server" "$@"
  fi
}

if [ "$verb" = install ]; then
  mkdir -p -- "$conf_dir" || exit 1
  tmp="$conf_file.tmp.$$"
  printf 'load-module module-null-sink sink_name=%s %s\n' "$sink" "$props" > "$tmp" && mv -f -- "$tmp" "$conf_file" || { rm -f -- "$tmp"; exit 1; }
  echo "wrote $conf_file"
  if [ -n "$server" ] && pa info >/dev/null 2>&1; then
    if pa list short sinks | awk -v s="$sink" '$2 == s { found = 1 } END { exit !found }'; then
      echo "$sink already loaded"
    else
      pa load-module module-null-sink "sink_name=$sink" "$props" || exit 1
      echo "loaded $sink"
    fi
  fi
  exit 0
fi

rm -f -- "$conf_file" || exit 1
echo "removed $conf_file"
if [ -n "$server" ] && pa info >/dev/null 2>&1; then
  for index in $(pa list short modules | awk -v s="sink_name=$sink" '$2 == "module-null-sink" && index($0, s) { print $1 }'); do
    pa unload-module "$index" || exit 1
    echo "unloaded module $index"
  done
fi
exit 0
