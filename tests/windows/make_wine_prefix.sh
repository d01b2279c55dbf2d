#!/bin/sh
# Makes the Wine prefix that WINEPREFIX names, before any test uses it:
#   sh tests/windows/make_wine_prefix.sh WINE [TEMPLATE]
# A prefix that Wine makes while several programs start in it at once can
# come out without parts of its registry, so it is made here, alone, and
# then checked: its registry written out (the server gone), and the
# command interpreter and its ComSpec there.  One that is not whole is made
# again once.  The prefix's relay trace (WINEDEBUG=+relay, which only the
# case of Ctrl-C during the removal sets) shows entering and leaving
# critical sections and no other call, so that the case can see the run's
# handler wait for its lock.  With TEMPLATE, a prefix made so before, of
# WINEARCH's width, the prefix is a copy of it: the builds that test under
# Wine of one width then make one prefix between them, and each writes to
# its own copy.
set -eu
wine=$1
template=${2:-}

whole() {
	[ -f "$1/system.reg" ] &&
		grep -q "^#arch=${WINEARCH:-win32}\$" "$1/system.reg" &&
		grep -q '^"ComSpec"=' "$1/system.reg" &&
		grep -q '^"RelayInclude"=' "$1/user.reg" &&
		[ -e "$1/drive_c/windows/system32/cmd.exe" ]
}

if [ -n "$template" ]; then
	if ! whole "$template"; then
		echo "make_wine_prefix.sh: the template $template is not a whole ${WINEARCH:-win32} prefix" >&2
		exit 1
	fi
	rm -rf "$WINEPREFIX"
	cp -a "$template" "$WINEPREFIX"
	whole "$WINEPREFIX"
	exit
fi

for attempt in 1 2; do
	"$wine" wineboot --init
	"$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /f \
		/d 'ntdll.RtlEnterCriticalSection;ntdll.RtlLeaveCriticalSection' >/dev/null
	"$wine" reg add 'HKCU\Software\Wine\Debug' /v RelayExclude /t REG_SZ /f /d '' >/dev/null
	wineserver -w
	if whole "$WINEPREFIX"; then
		exit 0
	fi
	echo "make_wine_prefix.sh: $WINEPREFIX is not whole after making it (attempt $attempt)" >&2
	rm -rf "$WINEPREFIX"
done
exit 1
