#!/usr/bin/env bash
# Builds the Debian packages from a build tree and checks what they would install.
#   packages.sh build DIR CPACK CPACK_CONFIG   packages into DIR (emptied first)
#   packages.sh server DIR                      the server package: files, unit, links, scripts
#   packages.sh desktop DIR PROGRAMS            the desktop package; PROGRAMS: a,b,...
#   packages.sh web DIR                         the web console's package: files, unit, scripts
#   packages.sh unit DIR                        systemd-analyze verify on the packaged units
#   packages.sh lintian DIR                     lintian on every package: no error, no warning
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
    package_file "$dir" quenwick-web >/dev/null
}

# Runs the post-install script with stand-ins for the account tools that record their calls.
# USER_STATE: absent, plain (exists, not in dialout) or member (exists, in dialout); USER: the
# package's service user (quenwick unless given).
run_postinst() {
    local user_state=$1 user=${2:-quenwick} bin="$scratch/stubs-$1-${2:-quenwick}"
    local log="$scratch/calls-$1-${2:-quenwick}"
    mkdir -p "$bin"
    : >"$log"
    cat >"$bin/getent" <<EOF
#!/bin/sh
echo "getent \$*" >>"$log"
[ "$user_state" != absent ] && [ "\$2" = $user ] && echo "$user:x:998:998::/var/lib/$user:/usr/sbin/nologin"
[ "$user_state" != absent ]
EOF
    cat >"$bin/id" <<EOF
#!/bin/sh
[ "$user_state" = member ] && echo "$user dialout" || echo "$user"
EOF
    for tool in adduser useradd usermod systemctl deb-systemd-helper deb-systemd-invoke; do
        printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$bin/$tool"
    done
    # A first install: the helper has no record of the unit yet.
    printf '[ "$1" != debian-installed ]\n' >>"$bin/deb-systemd-helper"
    chmod +x "$bin"/*
    PATH="$bin:$PATH" sh "$scratch/control/postinst" configure "" || fail "postinst ($user_state) failed"
    cat "$log"
}

server() {
    local deb
    deb=$(package_file "$1" quenwick-server)
    unpack "$deb"
    expect_files usr/bin/quenwickd usr/bin/loggersim usr/lib/systemd/system/quenwick.service \
        usr/share/doc/quenwick-server/frontend.sql usr/share/doc/quenwick-server/Quenwick.ini.example \
        usr/share/doc/quenwick-server/copyright usr/share/doc/quenwick-server/changelog.gz \
        usr/share/man/man1/quenwickd.1.gz usr/share/man/man1/loggersim.1.gz
    zcat "$scratch/root/usr/share/man/man1/quenwickd.1.gz" | grep -qF -- '\-\-home' ||
        fail "the manual page of quenwickd does not describe --home"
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
    # The unit's state goes through the systemd helpers; systemctl is only asked to reload.
    grep -q '^deb-systemd-helper update-state quenwick.service$' <<<"$calls" ||
        fail "postinst did not record the unit's state: $calls"
    ! grep -q '^systemctl' <<<"$(grep -v 'daemon-reload' <<<"$calls")" ||
        fail "postinst calls systemctl for more than a reload: $calls"
    ! grep -q 'enable\|start' <<<"$(grep -v 'was-enabled\|try-restart' <<<"$calls")" ||
        fail "a first install enables or starts the service before it is configured: $calls"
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
        usr/share/quenwick/warning.wav usr/share/doc/quenwick-desktop/copyright \
        usr/share/doc/quenwick-desktop/changelog.gz
    for p in "${programs[@]}"; do
        expect_files "usr/share/man/man1/$p.1.gz"
    done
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

web() {
    local deb
    deb=$(package_file "$1" quenwick-web)
    unpack "$deb"
    expect_files usr/bin/quenwick-web usr/lib/systemd/system/quenwick-web.service \
        usr/share/quenwick/web/index.html usr/share/quenwick/web/signin.html \
        usr/share/quenwick/web/alarms.html usr/share/quenwick/web/reports.html \
        usr/share/doc/quenwick-web/copyright usr/share/doc/quenwick-web/changelog.gz \
        usr/share/man/man1/quenwick-web.1.gz
    zcat "$scratch/root/usr/share/man/man1/quenwick-web.1.gz" | grep -qF -- 'add\-user' ||
        fail "the manual page of quenwick-web does not describe --add-user"
    for f in usr/bin/quenwickd usr/bin/quenwick usr/bin/sorvane usr/bin/loggersim; do
        [ ! -e "$scratch/root/$f" ] || fail "the web package carries /$f"
    done
    # The package carries every page of the console and nothing else there.
    local source_assets packaged_assets
    source_assets=$(cd "$(dirname "$0")/../../web/assets" && find . -type f | sort)
    packaged_assets=$(cd "$scratch/root/usr/share/quenwick/web" && find . -type f | sort)
    [ "$source_assets" = "$packaged_assets" ] ||
        fail "the packaged pages differ from web/assets: $(diff <(echo "$source_assets") <(echo "$packaged_assets") || true)"

    local needed
    needed=$(readelf -d "$scratch/root/usr/bin/quenwick-web" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    [ -n "$needed" ] || fail "readelf found no NEEDED entries in quenwick-web"
    ! grep -qi 'qt' <<<"$needed" || fail "quenwick-web links Qt: $needed"
    local version
    version=$("$scratch/root/usr/bin/quenwick-web" --version) || fail "packaged quenwick-web --version failed"
    [[ "$version" == "quenwick-web "* ]] || fail "packaged quenwick-web --version says: $version"

    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    for dep in libjs-dygraphs adduser libmariadb3; do
        grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
    done
    ! grep -qi 'qt' <<<"$depends" || fail "the web package depends on Qt: $depends"
    # The console reads the store only: the server's PDF, sound and e-mail libraries stay out.
    for dep in libhpdf libcanberra libcurl; do
        ! grep -q "$dep" <<<"$depends" || fail "the web package depends on $dep: $depends"
    done

    local unit="$scratch/root/usr/lib/systemd/system/quenwick-web.service"
    [ "$(unit_value User "$unit")" = quenwick-web ] || fail "unit User is not quenwick-web"
    [ "$(unit_value StateDirectory "$unit")" = quenwick-web ] || fail "unit StateDirectory is not quenwick-web"
    local exec
    exec=$(unit_value ExecStart "$unit")
    [ "$exec" = "/usr/bin/quenwick-web --home /var/lib/quenwick-web --assets /usr/share/quenwick/web" ] ||
        fail "unit ExecStart: $exec"
    [ "$(unit_value PrivateDevices "$unit")" = yes ] || fail "unit lacks PrivateDevices=yes"
    ! grep -q '^SupplementaryGroups=\|^DeviceAllow=\|dialout' "$unit" ||
        fail "the console's unit reaches serial devices: $(grep 'SupplementaryGroups\|DeviceAllow\|dialout' "$unit")"
    # The console is sandboxed at least as tightly as the server: every hardening setting of the
    # server's unit is in the console's with the same value.
    local server_unit="$scratch/server-unit"
    dpkg-deb --fsys-tarfile "$(package_file "$1" quenwick-server)" |
        tar -xO ./usr/lib/systemd/system/quenwick.service >"$server_unit"
    local key keys
    keys=$(sed -n 's/^\(NoNewPrivileges\|Protect[A-Za-z]*\|Private[A-Za-z]*\|Restrict[A-Za-z]*\|LockPersonality\)=.*/\1/p' "$server_unit")
    [ -n "$keys" ] || fail "found no hardening settings in the server's unit"
    for key in $keys; do
        [ "$(unit_value "$key" "$unit")" = "$(unit_value "$key" "$server_unit")" ] ||
            fail "unit has $key='$(unit_value "$key" "$unit")', the server's unit '$(unit_value "$key" "$server_unit")'"
    done

    for script in postinst prerm postrm; do
        [ -x "$scratch/control/$script" ] || fail "$script missing or not executable"
        sh -n "$scratch/control/$script" || fail "$script is not valid sh"
    done
    # A first install makes the console's own user and gives it no serial line; an existing user
    # is left alone.
    local calls
    calls=$(run_postinst absent quenwick-web)
    grep -q '^adduser --system .*quenwick-web$' <<<"$calls" || fail "postinst made no system user: $calls"
    ! grep -q 'dialout' <<<"$calls" || fail "postinst puts the console's user into dialout: $calls"
    calls=$(run_postinst plain quenwick-web)
    ! grep -q '^adduser' <<<"$calls" || fail "postinst changed an existing user: $calls"
    grep -q '^deb-systemd-helper update-state quenwick-web.service$' <<<"$calls" ||
        fail "postinst did not record the unit's state: $calls"
    ! grep -q '^systemctl' <<<"$(grep -v 'daemon-reload' <<<"$calls")" ||
        fail "postinst calls systemctl for more than a reload: $calls"
    ! grep -q 'enable\|start' <<<"$(grep -v 'was-enabled\|try-restart' <<<"$calls")" ||
        fail "a first install enables or starts the console before it is configured: $calls"
    echo "web package: $(basename "$deb") Depends: $depends"
}

# systemd-analyze verify on one packaged unit; verify checks that ExecStart names an
# executable, so it is pointed at the unpacked one.
verify_unit() {  # DIR PACKAGE UNIT PROGRAM
    local deb output
    deb=$(package_file "$1" "$2")
    rm -rf "${scratch:?}/root" "${scratch:?}/control"
    unpack "$deb"
    mkdir -p "$scratch/units"
    sed "s#^ExecStart=/usr/bin/$4 #ExecStart=$scratch/root/usr/bin/$4 #" \
        "$scratch/root/usr/lib/systemd/system/$3" >"$scratch/units/$3"
    output=$(systemd-analyze verify --man=no "$scratch/units/$3" 2>&1) ||
        fail "systemd-analyze verify $3: $output"
    # Unknown keys and bad values are only warnings there; each one is a fault in the unit.
    [ -z "$output" ] || fail "systemd-analyze verify $3: $output"
    echo "systemd-analyze verify $3: no complaints"
}

unit() {
    if ! command -v systemd-analyze >/dev/null; then
        echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
        exit 77
    fi
    verify_unit "$1" quenwick-web quenwick-web.service quenwick-web
    verify_unit "$1" quenwick-server quenwick.service quenwickd
    # A fleet of network loggers needs far more descriptors than the manager's default 1,024.
    local files
    files=$(sed -n 's/^LimitNOFILE=//p' "$scratch/units/quenwick.service")
    [ -n "$files" ] && [ "$files" -ge 65536 ] 2>/dev/null ||
        fail "LimitNOFILE is '${files:-unset}', expected at least 65536"
    echo "LimitNOFILE=$files"
}

lint() {
    if ! command -v lintian >/dev/null; then
        echo "SKIP: lintian is not installed (Debian package lintian)"
        exit 77
    fi
    local server desktop web output status=0
    server=$(package_file "$1" quenwick-server)
    desktop=$(package_file "$1" quenwick-desktop)
    web=$(package_file "$1" quenwick-web)
    output=$(lintian --fail-on error,warning --tag-display-limit 0 "$server" "$desktop" "$web" 2>&1) ||
        status=$?
    # Informational tags are printed but pass; lintian's note about running as root is not a
    # finding about the packages.
    output=$(grep -v 'running with root privileges' <<<"$output" || true)
    [ "$status" -eq 0 ] || fail "lintian: $output"
    echo "lintian: ${output:-no errors or warnings}"
}

command=${1:-}
shift || true
case "$command" in
build) build "$@" ;;
server) server "$@" ;;
desktop) desktop "$@" ;;
web) web "$@" ;;
unit) unit "$@" ;;
lintian) lint "$@" ;;
*) fail "unknown command '$command'" ;;
esac
