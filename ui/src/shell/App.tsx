// The application root. It grows with the page frame; until then it shows
// the product name so the window is never blank.
export function App() {
  return (
    <main data-testid="app-root" style={{ fontFamily: "sans-serif", padding: 16 }}>
      <h1>pelko</h1>
    </main>
  );
}
