#!/bin/sh
# A throw-away OpenSSH server for one run, set up as OpenSSH's own regression tests set up
# theirs: nothing listens, no port is taken. ssh starts `sshd -i` (inetd mode: the session on its
# standard input and output) as its ProxyCommand for each session, so each session has a server
# of its own, which ends with it.
#
#   sshd_setup.sh [-u WORDS] FOLDER [PROGRAM_FOLDER...]
#
# writes into FOLDER (which must exist): a host key and a client key made with ssh-keygen,
# authorized_keys and known_hosts that trust those two alone, sshd_config (public-key login of
# the user running this only, no password, no forwarding; the sessions' PATH led by the
# PROGRAM_FOLDERs in their order, then the system's folders; their HOME the empty folder
# FOLDER/home, so that no startup file of the user's shell puts another folder first; the
# sanitizers' ASAN_OPTIONS and UBSAN_OPTIONS taken from the client), ssh_config (every Host
# reaches this server, as this user, with that key, sending those two variables) and sshd.log,
# where each session's sshd logs. Then it runs one session, `ssh -F FOLDER/ssh_config HOST true`,
# to prove that the server lets this user in.
#
# -u WORDS puts a command before sshd in the ProxyCommand, given to the shell as written: the
# benchmark's "taskset -c CORES", so that the server runs on cores of its own. TALMEREX_SSHD in
# the environment names another sshd, by its full path (/usr/sbin/sshd by default).
#
# On success it prints the sessions' PATH and a newline and ends with status 0. Where no server
# can be had (sshd, ssh or ssh-keygen missing, sshd's privilege separation folder missing and not
# creatable, a folder name that the configurations can't carry, a session that fails) it prints
# why on standard error and ends with status 1. The caller removes FOLDER.
set -u

fail() {
    printf '%s\n' "$*" >&2
    exit 1
}

run_under=
if [ "${1:-}" = -u ]; then
    [ $# -ge 2 ] || fail "usage: sshd_setup.sh [-u WORDS] FOLDER [PROGRAM_FOLDER...]"
    run_under="$2 "
    shift 2
fi
[ $# -ge 1 ] || fail "usage: sshd_setup.sh [-u WORDS] FOLDER [PROGRAM_FOLDER...]"
folder=$1
shift

sshd=${TALMEREX_SSHD:-/usr/sbin/sshd}
# sshd's folder for the unprivileged part of each login (privilege separation), fixed when sshd
# is built; Debian's sshd needs it to exist, and the system's service manager makes it at boot.
privsep=/run/sshd
# The system's folders, after the programs', in the order Debian gives root's sessions.
system_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

# ---- what keeps a server from running here, before anything is written
case $sshd in
/*) ;;
*) fail "sshd must be named by its full path, not $sshd" ;;
esac
[ -x "$sshd" ] || fail "$sshd is not there to run (Debian: apt-get install openssh-server)"
ssh=$(command -v ssh) && keygen=$(command -v ssh-keygen) ||
    fail "no ssh or ssh-keygen in the PATH (Debian: apt-get install openssh-client)"
user=$(id -un 2>/dev/null) && [ -n "$user" ] || fail "this process's user has no name to log in as"
if [ ! -e "$privsep" ]; then
    { [ "$(id -u)" -eq 0 ] && mkdir -m 755 "$privsep" 2>/dev/null; } ||
        fail "sshd's privilege separation folder $privsep is missing and can't be made"
fi
[ -d "$privsep" ] || fail "$privsep is not a folder"
[ -d "$folder" ] || fail "the server's folder $folder is not there"
# The names go into the configurations in double quotes and into the ProxyCommand's shell line in
# single quotes, and ssh expands % in a ProxyCommand; a program folder's colon would split PATH.
nl='
'
for name in "$folder" "$@"; do
    case $name in
    *[\"\\\'%]* | *"$nl"*)
        fail "the folder $name holds a character that an OpenSSH configuration can't carry"
        ;;
    esac
done
path=
for program_folder in "$@"; do
    case $program_folder in
    *:*) fail "the program folder $program_folder holds a colon, which would split PATH" ;;
    esac
    path="$path$program_folder:"
done
path="$path$system_path"

# ---- the keys, and the files that trust them
mkdir -p "$folder/home" || fail "can't make $folder/home"
for key in host_key client_key; do
    made=$("$keygen" -q -t ed25519 -N '' -C "talmerex-test-$key" -f "$folder/$key" \
        2>&1 </dev/null) || fail "ssh-keygen failed to make the $key: $made"
done
host_key=$(cut -d' ' -f1,2 "$folder/host_key.pub") &&
    client_key=$(cut -d' ' -f1,2 "$folder/client_key.pub") ||
    fail "can't read the keys in $folder"
# The client knows the host key by an alias, whatever host or port a command names.
printf '%s\n' "$client_key" >"$folder/authorized_keys" &&
    printf 'talmerex-test-sshd %s\n' "$host_key" >"$folder/known_hosts" ||
    fail "can't write authorized_keys or known_hosts in $folder"

# ---- the server's configuration
cat >"$folder/sshd_config" <<EOF || fail "can't write $folder/sshd_config"
HostKey "$folder/host_key"
AuthorizedKeysFile "$folder/authorized_keys"
AllowUsers "$user"
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
# The key files lie in a temporary folder, which sshd's checks of the owners and modes along
# their path would refuse.
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
PermitUserRC no
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
AllowStreamLocalForwarding no
PermitTunnel no
LoginGraceTime 30
AcceptEnv ASAN_OPTIONS UBSAN_OPTIONS
# Set for each session after sshd's own PATH and HOME, so these win.
SetEnv "PATH=$path" "HOME=$folder/home"
EOF

# ---- the client's: ProxyCommand takes the rest of its line as a command for the user's shell
# (single quotes only, which every common shell reads alike). Its sshd logs into sshd.log (-E),
# its configuration's faults too, rather than onto ssh's standard error, which is the user's.
cat >"$folder/ssh_config" <<EOF || fail "can't write $folder/ssh_config"
Host *
  ProxyCommand $run_under'$sshd' -i -f '$folder/sshd_config' -E '$folder/sshd.log'
  HostName 127.0.0.1
  HostKeyAlias talmerex-test-sshd
  User "$user"
  IdentityFile "$folder/client_key"
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile "$folder/known_hosts"
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  UpdateHostKeys no
  CheckHostIP no
  BatchMode yes
  PasswordAuthentication no
  KbdInteractiveAuthentication no
  ControlMaster no
  ControlPath none
  ForwardAgent no
  ForwardX11 no
  ConnectTimeout 10
  LogLevel ERROR
  SendEnv ASAN_OPTIONS UBSAN_OPTIONS
EOF
: >"$folder/sshd.log" || fail "can't write $folder/sshd.log"

# ---- one session, as the proof that the server lets this user in
said=$("$ssh" -F "$folder/ssh_config" talmerex-test-sshd true 2>&1 </dev/null)
status=$?
[ "$status" -eq 0 ] ||
    fail "a session on the server failed (ssh's status $status): $said
sshd's log:
$(cat "$folder/sshd.log")"
printf '%s\n' "$path"
