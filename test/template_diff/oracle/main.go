// Command template-oracle renders template cases with Go's text/template and
// the Sprig function library, the reference the agent's template engine is
// compared with.
//
// It reads cases as JSON Lines on standard input, one object a line:
//
//	{"name": "...", "template": "...", "data": <any JSON>}
//
// and writes one JSON line per case, in order: {"name": ..., "output": ...}
// when the template rendered (or "output_base64" when the output is not
// UTF-8, which a JSON text cannot carry exactly), {"name": ..., "error": ...}
// when it failed to parse or to run. `-functions` prints the names of the
// functions a template may call instead, one a line.
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"sort"
	"text/template"
	"unicode/utf8"

	"github.com/Masterminds/sprig/v3"
)

// The library functions the agent leaves out: those that read the clock, the
// environment or a host name, or return random values.
var excluded = []string{
	"now", "date", "dateModify", "date_modify", "mustDateModify", "must_date_modify", "ago", "toDate",
	"mustToDate", "unixEpoch", "htmlDate", "env", "expandenv", "getHostByName",
	"randAlphaNum", "randAlpha", "randAscii", "randNumeric", "randBytes", "randInt",
	"shuffle", "uuidv4", "genPrivateKey", "genCA", "genCAWithKey", "genSelfSignedCert",
	"genSelfSignedCertWithKey", "genSignedCert", "genSignedCertWithKey", "bcrypt",
	"htpasswd", "encryptAES",
}

// The language's own functions, which no function map lists.
var builtins = []string{
	"and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf",
	"println", "urlquery", "eq", "ge", "gt", "le", "lt", "ne",
}

// The name templates are parsed under, as the agent's overlays are.
const templateName = "overlay"

type testCase struct {
	Name     string          `json:"name"`
	Template string          `json:"template"`
	Data     json.RawMessage `json:"data"`
}

type result struct {
	Name         string  `json:"name"`
	Output       *string `json:"output,omitempty"`
	OutputBase64 *string `json:"output_base64,omitempty"`
	Error        *string `json:"error,omitempty"`
}

func funcMap() template.FuncMap {
	m := sprig.TxtFuncMap()
	for _, name := range excluded {
		if _, ok := m[name]; !ok {
			panic("excluded function " + name + " is not in the library")
		}
		delete(m, name)
	}
	return m
}

// decodeData reads JSON as the agent's objects are read: integers that fit
// are int64, every other number float64.
func decodeData(raw json.RawMessage) (interface{}, error) {
	if len(raw) == 0 {
		return nil, nil
	}
	d := json.NewDecoder(bytes.NewReader(raw))
	d.UseNumber()
	var v interface{}
	if err := d.Decode(&v); err != nil {
		return nil, err
	}
	return convertNumbers(v)
}

func convertNumbers(v interface{}) (interface{}, error) {
	switch t := v.(type) {
	case json.Number:
		if i, err := t.Int64(); err == nil {
			return i, nil
		}
		f, err := t.Float64()
		if err != nil {
			return nil, err
		}
		return f, nil
	case []interface{}:
		for i := range t {
			c, err := convertNumbers(t[i])
			if err != nil {
				return nil, err
			}
			t[i] = c
		}
	case map[string]interface{}:
		for k := range t {
			c, err := convertNumbers(t[k])
			if err != nil {
				return nil, err
			}
			t[k] = c
		}
	}
	return v, nil
}

func render(funcs template.FuncMap, c testCase) (out string, err error) {
	// A function that panics outside the executor's own recovery fails this
	// case, not the run.
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("panic: %v", r)
		}
	}()
	data, err := decodeData(c.Data)
	if err != nil {
		return "", fmt.Errorf("data: %w", err)
	}
	t, err := template.New(templateName).Funcs(funcs).Parse(c.Template)
	if err != nil {
		return "", err
	}
	var buf bytes.Buffer
	if err := t.Execute(&buf, data); err != nil {
		return "", err
	}
	return buf.String(), nil
}

func main() {
	functions := flag.Bool("functions", false, "print the names of the functions templates may call")
	flag.Parse()
	funcs := funcMap()
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	if *functions {
		names := append([]string(nil), builtins...)
		for name := range funcs {
			names = append(names, name)
		}
		sort.Strings(names)
		for _, name := range names {
			fmt.Fprintln(w, name)
		}
		return
	}
	r := bufio.NewReader(os.Stdin)
	enc := json.NewEncoder(w)
	enc.SetEscapeHTML(false)
	for line := 1; ; line++ {
		text, err := r.ReadBytes('\n')
		if err != nil && err != io.EOF {
			fmt.Fprintln(os.Stderr, "template-oracle:", err)
			os.Exit(1)
		}
		if len(bytes.TrimSpace(text)) > 0 {
			var c testCase
			if err := json.Unmarshal(text, &c); err != nil {
				fmt.Fprintf(os.Stderr, "template-oracle: line %d: %v\n", line, err)
				os.Exit(1)
			}
			res := result{Name: c.Name}
			if out, err := render(funcs, c); err != nil {
				msg := err.Error()
				res.Error = &msg
			} else if utf8.ValidString(out) {
				res.Output = &out
			} else {
				b := base64.StdEncoding.EncodeToString([]byte(out))
				res.OutputBase64 = &b
			}
			if err := enc.Encode(res); err != nil {
				fmt.Fprintln(os.Stderr, "template-oracle:", err)
				os.Exit(1)
			}
		}
		if err == io.EOF {
			return
		}
	}
}
