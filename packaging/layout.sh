# The host layout of the gateway, shared by smsgw-host-setup and the
# package's postrm (which runs after the set-up script is gone).
# $root is prepended to every path ("" on a real host).

# The programs keep their fixed appliance paths; these make them on a host.
smsgw_links="/var/config:/etc/smsgw /var/Jobs:/var/lib/smsgw/Jobs /var/Inbox:/var/lib/smsgw/Inbox /var/AddressBook:/var/lib/smsgw/AddressBook /var/Joining:/var/lib/smsgw/Joining"

smsgw_remove_layout() {
    for pair in $smsgw_links; do
        link=${pair%%:*} target=${pair#*:}
        # Only our own links go; anything else there is the admin's.
        if [ -L "$root$link" ] && [ "$(readlink "$root$link")" = "$target" ]; then
            rm -f "$root$link"
        fi
    done
    rm -rf "$root/etc/smsgw" "$root/var/lib/smsgw"
}
