    # Members of this group use the tunnel through varavedd's control socket.
    if ! getent group varaved >/dev/null; then
        addgroup --system --quiet varaved
    fi
