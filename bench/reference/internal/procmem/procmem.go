// Package procmem reads the process's resident set sizes from /proc.
package procmem

import (
	"bufio"
	"os"
	"strconv"
	"strings"
)

// RSS is the resident set size now, in bytes; -1 when unreadable.
func RSS() int64 { return status("VmRSS:") }

// PeakRSS is the peak resident set size since start, in bytes; -1 when
// unreadable.
func PeakRSS() int64 { return status("VmHWM:") }

func status(key string) int64 {
	f, err := os.Open("/proc/self/status")
	if err != nil {
		return -1
	}
	defer f.Close()
	s := bufio.NewScanner(f)
	for s.Scan() {
		line := s.Text()
		if !strings.HasPrefix(line, key) {
			continue
		}
		fields := strings.Fields(line[len(key):])
		if len(fields) == 0 {
			return -1
		}
		kb, err := strconv.ParseInt(fields[0], 10, 64)
		if err != nil {
			return -1
		}
		return kb * 1024
	}
	return -1
}
