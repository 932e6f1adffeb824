# (filled in by the x11 work)
