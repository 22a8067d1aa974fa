"""The maker's side of Orvik, runnable on one machine.

The product reaches two things it does not contain: the maker's servers and
the core they publish.  This package stands in for both so that the host and
the loader can run end to end without leaving the machine:

    cli      the command line: each command's options and what it runs
    server   the HTTPS server (main, backup or trace role; the report
             collector alone)
    keys     the release signing key and the server's TLS certificate
    release  packing and signing a core folder
    runtime  packing the interpreter and its libraries for the host
    index    the release folder that the three above share
    site     the layout of a published site
    publish  the release folder laid out as a site
    nginx    Debian's nginx serving that site, the collector behind it
             (nginxconf: its configuration as text, from
             nginx.conf.template; sitecheck: what the site and its release
             must be before they are served)
    registry which nginx servers run, and what each serves
    apt      the host's signed apt repository in the site
    page     the demo core's first page as page lines
    core     the demo core, orvik_hub (core content, not part of the package)

beside processes (children and ports, as the servers run them) and
refusal (what a command refuses with: cli prints it on one line).

Run it as ``python3 -m maker COMMAND``; README.md in this folder says how to
start a local deployment.
"""
