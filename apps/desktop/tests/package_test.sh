#!/usr/bin/env bash
# The Debian package as a person gets it, in two steps:
#   package_test.sh made <source dir> <build dir> <package dir>
# makes it from this build into <package dir> and checks its name, Depends,
# contents and lintian's verdict;
#   package_test.sh installed <source dir> <build dir> <package dir>
# installs that package with dpkg, runs the installed program as a new user
# (nobody, with a fresh home and XDG folders) until every part it runs has
# answered, then removes it, leaving none of its files. Only the second
# touches the system, so only it has to run alone.
# Exits 77 (skipped) where a step cannot run: no dpkg, or installing as
# another user than root.
set -uo pipefail
step=$1
source_dir=$2
build_dir=$3
package_dir=$4
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[[ $step == made || $step == installed ]] || fail "unknown step $step"
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack jq setpriv; do
  command -v "$tool" >/dev/null || skip "no $tool on this machine"
done

# The paths the package holds, one a line, as absolute paths.
list_contents() {
  dpkg-deb -c "$1" | awk '{ print $6 }' | sed 's|^\./|/|; s|/$||' | grep -v '^$'
}

if [[ $step == made ]]; then
  rm -rf "$package_dir"
  mkdir -p "$package_dir"
  deb=$("$source_dir/scripts/package" "$build_dir" "$package_dir") || fail "the package was not made"
  version=$(dpkg-deb -f "$deb" Version)
  arch=$(dpkg --print-architecture)
  [[ $(basename "$deb") == "ostrel_${version}_${arch}.deb" ]] || fail "package file named $(basename "$deb")"
  [[ $(dpkg-deb -f "$deb" Package) == ostrel ]] || fail "package name $(dpkg-deb -f "$deb" Package)"

  # Depends comes from the programs' libraries.
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libstdc++6 libsqlite3-0 libgtk-4-1 libwebkitgtk-6.0-4; do
    [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
  done

  # What a person installs: both programs, the resources, the desktop entry,
  # the icon and the licences.
  contents=$(list_contents "$deb")
  for path in /usr/bin/ostrel-desktop /usr/bin/ostrel-native-host \
    /usr/lib/ostrel/resources/runtime/manifest.json /usr/lib/ostrel/resources/runtime/node \
    /usr/lib/ostrel/resources/runtime/ostrel-native-host \
    /usr/lib/ostrel/ostrel-webview-gtk.so \
    /usr/share/applications/com.ostrel.desktop.desktop \
    /usr/share/icons/hicolor/scalable/apps/com.ostrel.desktop.svg \
    /usr/share/licenses/ostrel/craft-font-LICENSE /usr/share/licenses/ostrel/craft-serif-LICENSE \
    /usr/share/doc/ostrel/copyright /usr/share/doc/ostrel/changelog.gz \
    /usr/share/lintian/overrides/ostrel; do
    grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
  done

  if command -v lintian >/dev/null; then
    lintian --fail-on error --no-tag-display-limit "$deb" >"$package_dir/lintian.log" 2>&1 ||
      fail "lintian: $(cat "$package_dir/lintian.log")"
    if grep -q '^E:' "$package_dir/lintian.log"; then fail "lintian: $(cat "$package_dir/lintian.log")"; fi
  fi
  echo "PASS: $(basename "$deb") made and checked"
  exit 0
fi

[[ $(id -u) -eq 0 ]] || skip "installing a package needs root"
package_state() { dpkg-query -W -f='${db:Status-Status}' ostrel 2>/dev/null; }
if [[ $(package_state) == installed ]]; then
  skip "a package named ostrel is installed here already; it is left as it is"
fi
shopt -s nullglob
debs=("$package_dir"/ostrel_*.deb)
((${#debs[@]} == 1)) || fail "expected the one package made in $package_dir, found ${#debs[@]}"
deb=${debs[0]}

work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-package-test.XXXXXX")
installed=0
app_pid=
cleanup() {
  [[ -n $app_pid ]] && kill -9 "$app_pid" 2>/dev/null
  ((installed)) && dpkg -r ostrel >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
list_contents "$deb" >"$work/contents"

# The folders that were there before the install stay; those the package
# made go with it.
: >"$work/existing-dirs"
while read -r path; do
  [[ -d $path ]] && echo "$path" >>"$work/existing-dirs"
done <"$work/contents"

installed=1
dpkg -i "$deb" >"$work/dpkg-install.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg-install.log")"
[[ -x /usr/bin/ostrel-desktop ]] || fail "no /usr/bin/ostrel-desktop after the install"

# A new user: nobody, from a folder of its own, with nothing but a home.
user_root=$work/user
mkdir -p "$user_root/home" "$user_root/cwd"
chown -R 65534:65534 "$user_root"
chmod 755 "$work"
stderr_log=$work/stderr.log
coproc app {
  cd "$user_root/cwd" &&
    exec setpriv --reuid=65534 --regid=65534 --clear-groups \
      env -i PATH=/usr/bin:/bin HOME="$user_root/home" \
      XDG_DATA_HOME="$user_root/home/.local/share" XDG_CONFIG_HOME="$user_root/home/.config" \
      XDG_CACHE_HOME="$user_root/home/.cache" XDG_STATE_HOME="$user_root/home/.local/state" \
      /usr/bin/ostrel-desktop --headless 2>"$stderr_log"
}
app_pid=$app_PID
app_in=${app[1]}
app_out=${app[0]}

# Sends one invocation and sets `reply` to its answer line; the bound is
# there only for a program that hangs.
reply=
call() {
  local id=$1 command=$2 args=$3 line
  printf '{"id":%s,"command":"%s","args":%s}\n' "$id" "$command" "$args" >&"$app_in"
  while IFS= read -r -t 180 line <&"$app_out"; do
    if [[ $(jq -r '.id // empty' <<<"$line" 2>/dev/null) == "$id" ]]; then
      reply=$line
      return 0
    fi
  done
  fail "no reply to $command; stderr: $(cat "$stderr_log")"
}

call 1 knowledge_resolve_home_vault '{}'
[[ $(jq -r '.ok.state' <<<"$reply") == ready ]] || fail "Home vault: $reply"
[[ -d $user_root/home/Documents/Ostrel ]] || fail "no Home vault folder in the new home"
[[ -d $user_root/home/.local/share/com.ostrel.desktop ]] || fail "no application data where XDG puts it"

# The extension runtime answers "host_starting" until its host has started
# or failed; each answer is a round trip, so this waits on the program.
id=100
for ((attempt = 0; attempt < 600; attempt++)); do
  call $((++id)) vesko_rpc_v1 '{"method":"snapshot","input":{}}'
  [[ $(jq -r '.error // empty' <<<"$reply") == host_starting ]] || break
  sleep 0.2
done
jq -e '.ok.applications' <<<"$reply" >/dev/null || fail "extension runtime snapshot: $reply"

# The agent host stores a conversation through the native host's storage.
call 2 agent_rpc '{"method":"createConversation","input":{"commandId":"5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01","conversationId":"c1"}}'
jq -e '.ok' <<<"$reply" >/dev/null || fail "agent host create: $reply"
call 3 agent_rpc '{"method":"listConversations","input":{}}'
jq -e '.ok.conversations | map(.conversationId) | index("c1")' <<<"$reply" >/dev/null ||
  fail "agent host list: $reply"

exec {app_in}>&-
while IFS= read -r -t 180 _ <&"$app_out"; do :; done
wait "$app_pid"
status=$?
app_pid=
((status == 0)) || fail "the installed program exited with $status; stderr: $(cat "$stderr_log")"
if grep -q "could not start" "$stderr_log"; then fail "a part did not start: $(cat "$stderr_log")"; fi
for ((attempt = 0; attempt < 600; attempt++)); do
  pgrep -u 65534 -f "$user_root" >/dev/null || break
  sleep 0.1
done
if pgrep -u 65534 -f "$user_root" >/dev/null; then fail "a host outlived the program"; fi

dpkg -r ostrel >"$work/dpkg-remove.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg-remove.log")"
installed=0
left=()
while read -r path; do
  if [[ -e $path || -L $path ]] && ! grep -qx "$path" "$work/existing-dirs"; then left+=("$path"); fi
done <"$work/contents"
((${#left[@]} == 0)) || fail "left after dpkg -r: ${left[*]}"
[[ $(package_state) != installed ]] || fail "ostrel still installed"
echo "PASS: $(basename "$deb") made, installed, run by a new user and removed"
