// Package refconfig makes the client configuration both reference programs
// use: the admin kubeconfig, no client-side rate limit, and a chosen wire
// format.
package refconfig

import (
	"fmt"

	"k8s.io/client-go/rest"
	"k8s.io/client-go/tools/clientcmd"
)

// Load reads `kubeconfig` and sets the wire format: "json" (as the agent
// speaks) or "protobuf" (the typed client's default for built-in kinds).
func Load(kubeconfig, wire string) (*rest.Config, error) {
	cfg, err := clientcmd.BuildConfigFromFlags("", kubeconfig)
	if err != nil {
		return nil, fmt.Errorf("kubeconfig: %w", err)
	}
	cfg.QPS, cfg.Burst = 1e6, 1e6
	switch wire {
	case "json":
		cfg.ContentType, cfg.AcceptContentTypes = "application/json", "application/json"
	case "protobuf":
	default:
		return nil, fmt.Errorf("-wire: json or protobuf, not %q", wire)
	}
	return cfg, nil
}
