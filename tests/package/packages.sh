#!/usr/bin/env bash
# Builds the Debian packages from a build tree and checks what they would install.
#   packages.sh build DIR CPACK CPACK_CONFIG   packages into DIR (emptied first)
#   packages.sh server DIR                      the server package: files, unit, links, scripts
#   packages.sh desktop DIR PROGRAMS            the desktop package; PROGRAMS: a,b,...
#   packages.sh unit DIR                        systemd-analyze verify on the packaged unit
# Exit 77 means skipped.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quenwick-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The one package file NAME_*.deb in DIR.
package_file() {
    local found=("$1"/"$2"_*.deb)
    [ ${#found[@]} -eq 1 ] && [ -f "${found[0]}" ] || fail "expected one $2 package in $1, found: ${found[*]}"
    echo "${found[0]}"
}

# Unpacks a package into $scratch/root and its control files into $scratch/control.
unpack() {
    mkdir -p "$scratch/root" "$scratch/control"
    dpkg-deb -x "$1" "$scratch/root"
    dpkg-deb -e "$1" "$scratch/control"
}

expect_files() {
    local f
    for f in "$@"; do
        [ -e "$scratch/root/$f" ] || fail "package lacks /$f"
    done
}

# The value of KEY= in the unit's lines (the last one wins, as systemd reads it).
unit_value() {
    sed -n "s/^$1=//p" "$2" | tail -n 1
}

build() {
    local dir=$1 cpack=$2 config=$3
    rm -rf "$dir"
    mkdir -p "$dir"
    (cd "$dir" && "$cpack" -G DEB --config "$config" -B "$dir") || fail "cpack failed"
    package_file "$dir" quenwick-server >/dev/null
    package_file "$dir" quenwick-desktop >/dev/null
}

# Runs the post-install script with stand-ins for the account tools that record their calls.
# USER_STATE: absent, plain (exists, not in dialout) or member (exists, in dialout).
run_postinst() {
    local user_state=$1 bin="$scratch/stubs-$1" log="$scratch/calls-$1"
    mkdir -p "$bin"
    : >"$log"
    cat >"$bin/getent" <<EOF
#!/bin/sh
echo "getent \$*" >>"$log"
[ "$user_state" != absent ] && [ "\$2" = quenwick ] && echo "quenwick:x:998:998::/var/lib/quenwick:/usr/sbin/nologin"
[ "$user_state" != absent ]
EOF
    cat >"$bin/id" <<EOF
#!/bin/sh
[ "$user_state" = member ] && echo "quenwick dialout" || echo "quenwick"
EOF
    for tool in adduser useradd usermod systemctl; do
        printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$bin/$tool"
    done
    chmod +x "$bin"/*
    PATH="$bin:$PATH" sh "$scratch/control/postinst" configure "" || fail "postinst ($user_state) failed"
    cat "$log"
}

server() {
    local deb
    deb=$(package_file "$1" quenwick-server)
    unpack "$deb"
    expect_files usr/bin/quenwickd usr/bin/loggersim usr/lib/systemd/system/quenwick.service \
        usr/share/doc/quenwick-server/frontend.sql usr/share/doc/quenwick-server/Quenwick.ini.example
    for f in usr/bin/quenwick usr/bin/sorvane; do
        [ ! -e "$scratch/root/$f" ] || fail "the server package carries /$f"
    done

    local needed
    needed=$(readelf -d "$scratch/root/usr/bin/quenwickd" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [ -n "$needed" ] || fail "readelf found no NEEDED entries in quenwickd"
    ! grep -qi 'qt' <<<"$needed" || fail "quenwickd links Qt: $needed"
    for lib in libsystemd libmariadb libcurl libhpdf; do
        grep -q "^$lib" <<<"$needed" || fail "quenwickd does not link $lib: $needed"
    done
    local version
    version=$(env -u NOTIFY_SOCKET "$scratch/root/usr/bin/quenwickd" --version) || fail "packaged quenwickd --version failed"
    [[ "$version" == "quenwickd "* ]] || fail "packaged quenwickd --version says: $version"

    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    for dep in libmariadb3 libcurl4 libhpdf libsystemd0 adduser; do
        grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
    done
    ! grep -qi 'qt' <<<"$depends" || fail "the server package depends on Qt: $depends"

    local unit="$scratch/root/usr/lib/systemd/system/quenwick.service"
    [ "$(unit_value Type "$unit")" = notify ] || fail "unit Type is not notify"
    [ "$(unit_value User "$unit")" = quenwick ] || fail "unit User is not quenwick"
    [ "$(unit_value SupplementaryGroups "$unit")" = dialout ] || fail "unit is not in group dialout"
    [ "$(unit_value StateDirectory "$unit")" = quenwick ] || fail "unit StateDirectory is not quenwick"
    local watchdog
    watchdog=$(unit_value WatchdogSec "$unit")
    [[ "$watchdog" =~ ^[1-9][0-9]*$ ]] || fail "unit WatchdogSec is not a positive number: '$watchdog'"
    local exec
    exec=$(unit_value ExecStart "$unit")
    [ "$exec" = "/usr/bin/quenwickd --home /var/lib/quenwick" ] || fail "unit ExecStart: $exec"
    for key in NoNewPrivileges ProtectHome PrivateTmp; do
        [ "$(unit_value $key "$unit")" = yes ] || fail "unit lacks $key=yes"
    done
    [ "$(unit_value ProtectSystem "$unit")" = strict ] || fail "unit lacks ProtectSystem=strict"

    for script in postinst prerm postrm; do
        [ -x "$scratch/control/$script" ] || fail "$script missing or not executable"
        sh -n "$scratch/control/$script" || fail "$script is not valid sh"
    done

    # A first install makes the system user and puts it into dialout; running again changes
    # nothing once both are there.
    local calls
    calls=$(run_postinst absent)
    grep -q '^adduser --system .*quenwick$' <<<"$calls" || fail "postinst made no system user: $calls"
    grep -q '^adduser quenwick dialout$' <<<"$calls" || fail "postinst did not add dialout: $calls"
    calls=$(run_postinst plain)
    ! grep -q '^adduser --system' <<<"$calls" || fail "postinst made the user again: $calls"
    grep -q '^adduser quenwick dialout$' <<<"$calls" || fail "postinst did not add dialout: $calls"
    calls=$(run_postinst member)
    ! grep -q '^adduser' <<<"$calls" || fail "postinst changed an existing user: $calls"
    echo "server package: $(basename "$deb") Depends: $depends"
}

desktop() {
    local deb programs
    deb=$(package_file "$1" quenwick-desktop)
    IFS=, read -r -a programs <<<"$2"
    unpack "$deb"
    local p
    for p in "${programs[@]}"; do
        expect_files "usr/bin/$p"
    done
    expect_files usr/share/applications/quenwick.desktop usr/share/icons/hicolor/scalable/apps/quenwick.svg \
        usr/share/quenwick/warning.wav
    [ ! -e "$scratch/root/usr/bin/quenwickd" ] || fail "the desktop package carries quenwickd"

    # Each menu entry starts an installed program and shows an installed icon.
    local entry exec icon
    for entry in "$scratch"/root/usr/share/applications/*.desktop; do
        exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry" | head -n 1)
        icon=$(sed -n 's/^Icon=//p' "$entry" | head -n 1)
        [ -x "$scratch/root/usr/bin/$exec" ] || fail "$(basename "$entry") starts $exec, which is not installed"
        ls "$scratch"/root/usr/share/icons/hicolor/*/apps/"$icon".* >/dev/null 2>&1 ||
            fail "$(basename "$entry") shows icon $icon, which is not installed"
    done

    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -qi 'libqt6' <<<"$depends" || fail "the desktop package does not depend on Qt: $depends"
    echo "desktop package: $(basename "$deb") Depends: $depends"
}

unit() {
    if ! command -v systemd-analyze >/dev/null; then
        echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
        exit 77
    fi
    local deb
    deb=$(package_file "$1" quenwick-server)
    unpack "$deb"
    # verify checks that ExecStart names an executable, so it is pointed at the unpacked one.
    mkdir -p "$scratch/units"
    sed "s#^ExecStart=/usr/bin/quenwickd#ExecStart=$scratch/root/usr/bin/quenwickd#" \
        "$scratch/root/usr/lib/systemd/system/quenwick.service" >"$scratch/units/quenwick.service"
    local output
    output=$(systemd-analyze verify --man=no "$scratch/units/quenwick.service" 2>&1) ||
        fail "systemd-analyze verify: $output"
    # Unknown keys and bad values are only warnings there; each one is a fault in the unit.
    [ -z "$output" ] || fail "systemd-analyze verify: $output"
    echo "systemd-analyze verify: no complaints"
}

command=${1:-}
shift || true
case "$command" in
build) build "$@" ;;
server) server "$@" ;;
desktop) desktop "$@" ;;
unit) unit "$@" ;;
*) fail "unknown command '$command'" ;;
esac
