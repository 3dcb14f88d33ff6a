#!/bin/bash
# /usr/sbin/havrolincom of the havrolincom package: runs the program as if it
# lived in /var/lib/havrolincom, the directory that holds its conf/ (a link to
# /etc/havrolincom), its log Plog.log and its store rectailer, exactly as the
# systemd unit starts it. Started by root, it switches to the service account
# first, so that files it writes there stay the service's; only the install
# and remove words keep root's rights.
set -e
state=/var/lib/havrolincom
user=havrolincom
if [ "$(id -u)" = 0 ]; then
  case "${1:-}" in
    install | -install | -i | /install | remove | -uninstall | -remove | /uninstall | -u) ;;
    *) exec setpriv --reuid="$user" --regid="$user" --init-groups -- "$0" "$@" ;;
  esac
fi
exec -a "$state/havrolincom" /usr/lib/havrolincom/havrolincom "$@"
