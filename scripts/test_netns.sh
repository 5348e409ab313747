# Sourced by the firewall test servers (scripts/test_firewall.sh,
# scripts/test_firewalld.sh): a network namespace joined to the host by a
# veth pair over IPv4 and IPv6, and the common part of its sshd's config.

# A PREFIX.N.0/24 (PREFIX: "10.213") that no interface of the host uses.
netns_pick_subnet() {  # prefix
  local n
  for _ in $(seq 100); do
    n=$((1 + RANDOM % 254))
    if ! ip -4 -o addr show 2>/dev/null | grep -q " ${1//./\\.}\.$n\."; then
      echo "$n"
      return 0
    fi
  done
  return 1
}

# The veth pair between the host (HOST4, HOST6) and the namespace (NS4, NS6);
# IPv6 beside IPv4, so the SSH checks are tried over both families.
netns_link() {  # netns veth_host veth_ns host4 ns4 host6 ns6
  local netns=$1 vh=$2 vn=$3
  ip link add "$vh" type veth peer name "$vn"
  ip link set "$vn" netns "$netns"
  ip addr add "$4/24" dev "$vh"
  ip addr add "$6/64" dev "$vh" nodad
  ip link set "$vh" up
  ip netns exec "$netns" ip link set lo up
  ip netns exec "$netns" ip addr add "$5/24" dev "$vn"
  ip netns exec "$netns" ip addr add "$7/64" dev "$vn" nodad
  ip netns exec "$netns" ip link set "$vn" up
}

# What both sshds share: both addresses on port 22, the test host keys.
netns_sshd_config() {  # ns4 ns6 private_dir state_dir
  cat <<CFG
ListenAddress $1
ListenAddress [$2]:22
Port 22
HostKey $3/host_ed25519
HostKey $3/host_rsa
HostKey $3/host_ecdsa
PidFile $4/sshd.pid
LogLevel VERBOSE
UsePAM no
StrictModes no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
MaxStartups 100:30:200
PrintMotd no
CFG
}

# Waits (bounded) until the sshd at ADDRESS answers.
netns_wait_sshd() {  # address log
  local deadline=$((SECONDS + 5))
  until (exec 3<>"/dev/tcp/$1/22") 2>/dev/null; do
    if [ $SECONDS -ge $deadline ]; then
      echo "the namespace's sshd at $1 did not start; see $2" >&2
      return 1
    fi
    sleep 0.05
  done
}
