// Page boot (placeholder until the shell views land).
export function boot() {
  const app = document.getElementById('app');
  if (app) app.textContent = 'Lorvi';
}
